{
    "name": "storage_capacity_scale_factors",
    "label": "Storage Capacity Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.storage_capacity_scale_factors",
    "config": {
        "params": []
    }
}
