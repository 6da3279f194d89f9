{
    "name": "measure_ac_bulk_read",
    "label": "MOD-2:701 Measure AC Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.measure_ac_bulk_read",
    "config": {
        "params": []
    }
}
