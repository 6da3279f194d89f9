{
    "name": "capacity_verify",
    "label": "MOD-1B:702 Capacity Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_verify",
    "config": {
        "params": []
    }
}
