{
    "name": "capacity_rejection",
    "label": "Capacity Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_rejection",
    "config": {
        "params": []
    }
}
