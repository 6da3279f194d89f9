{
    "name": "trip_hv_verify",
    "label": "MOD-1B:708 Trip HV Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_verify",
    "config": {
        "params": []
    }
}
