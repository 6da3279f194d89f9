{
    "name": "trip_lv_rejection",
    "label": "Trip LV Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_rejection",
    "config": {
        "params": []
    }
}
