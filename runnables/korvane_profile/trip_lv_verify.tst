{
    "name": "trip_lv_verify",
    "label": "MOD-1B:707 Trip LV Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_verify",
    "config": {
        "params": []
    }
}
