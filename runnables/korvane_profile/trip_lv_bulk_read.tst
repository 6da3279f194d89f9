{
    "name": "trip_lv_bulk_read",
    "label": "MOD-2:707 Trip LV Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_bulk_read",
    "config": {
        "params": []
    }
}
