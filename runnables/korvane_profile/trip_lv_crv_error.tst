{
    "name": "trip_lv_crv_error",
    "label": "CRV-3:707 Trip LV Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_crv_error",
    "config": {
        "params": []
    }
}
