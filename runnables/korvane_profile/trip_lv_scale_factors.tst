{
    "name": "trip_lv_scale_factors",
    "label": "Trip LV Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_scale_factors",
    "config": {
        "params": []
    }
}
