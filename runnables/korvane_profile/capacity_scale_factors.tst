{
    "name": "capacity_scale_factors",
    "label": "Capacity Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.capacity_scale_factors",
    "config": {
        "params": []
    }
}
