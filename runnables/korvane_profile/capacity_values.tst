{
    "name": "capacity_values",
    "label": "MOD-3:702 Capacity Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_values",
    "config": {
        "params": []
    }
}
