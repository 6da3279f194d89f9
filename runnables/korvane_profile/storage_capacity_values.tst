{
    "name": "storage_capacity_values",
    "label": "MOD-3:713 Storage Capacity Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_values",
    "config": {
        "params": []
    }
}
