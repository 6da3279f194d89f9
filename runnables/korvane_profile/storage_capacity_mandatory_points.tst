{
    "name": "storage_capacity_mandatory_points",
    "label": "MOD-1A:713 Storage Capacity Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_mandatory_points",
    "config": {
        "params": []
    }
}
