{
    "name": "common_bulk_read",
    "label": "MOD-2:1 Common Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.common_bulk_read",
    "config": {
        "params": []
    }
}
