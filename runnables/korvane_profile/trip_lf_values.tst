{
    "name": "trip_lf_values",
    "label": "MOD-3:709 Trip LF Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_values",
    "config": {
        "params": []
    }
}
