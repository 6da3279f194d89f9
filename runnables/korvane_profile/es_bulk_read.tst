{
    "name": "es_bulk_read",
    "label": "MOD-2:703 ES Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_bulk_read",
    "config": {
        "params": []
    }
}
