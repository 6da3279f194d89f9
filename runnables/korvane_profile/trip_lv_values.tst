{
    "name": "trip_lv_values",
    "label": "MOD-3:707 Trip LV Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_values",
    "config": {
        "params": []
    }
}
