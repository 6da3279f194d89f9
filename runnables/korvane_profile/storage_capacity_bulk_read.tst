{
    "name": "storage_capacity_bulk_read",
    "label": "MOD-2:713 Storage Capacity Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_bulk_read",
    "config": {
        "params": []
    }
}
