{
    "name": "capacity_mandatory_points",
    "label": "MOD-1A:702 Capacity Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_mandatory_points",
    "config": {
        "params": []
    }
}
