{
    "name": "trip_lf_verify",
    "label": "MOD-1B:709 Trip LF Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_verify",
    "config": {
        "params": []
    }
}
