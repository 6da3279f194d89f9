{
    "name": "storage_capacity_rejection",
    "label": "Storage Capacity Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_rejection",
    "config": {
        "params": []
    }
}
