{
    "name": "trip_hf_verify",
    "label": "MOD-1B:710 Trip HF Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_verify",
    "config": {
        "params": []
    }
}
