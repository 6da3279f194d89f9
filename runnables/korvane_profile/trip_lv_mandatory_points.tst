{
    "name": "trip_lv_mandatory_points",
    "label": "MOD-1A:707 Trip LV Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_mandatory_points",
    "config": {
        "params": []
    }
}
