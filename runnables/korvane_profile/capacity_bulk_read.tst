{
    "name": "capacity_bulk_read",
    "label": "MOD-2:702 Capacity Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_bulk_read",
    "config": {
        "params": []
    }
}
