{
    "name": "trip_hf_values",
    "label": "MOD-3:710 Trip HF Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_values",
    "config": {
        "params": []
    }
}
