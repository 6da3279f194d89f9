{
    "name": "trip_lv_write_readonly",
    "label": "CRV-1:707 Trip LV Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lv_write_readonly",
    "config": {
        "params": []
    }
}
