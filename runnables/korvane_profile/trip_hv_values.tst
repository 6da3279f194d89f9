{
    "name": "trip_hv_values",
    "label": "MOD-3:708 Trip HV Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_values",
    "config": {
        "params": []
    }
}
