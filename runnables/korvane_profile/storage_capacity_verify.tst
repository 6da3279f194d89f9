{
    "name": "storage_capacity_verify",
    "label": "MOD-1B:713 Storage Capacity Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_verify",
    "config": {
        "params": []
    }
}
