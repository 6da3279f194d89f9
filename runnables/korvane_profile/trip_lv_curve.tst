{
    "name": "trip_lv_curve",
    "label": "CRV-2:707 Trip LV Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_curve",
    "config": {
        "params": []
    }
}
