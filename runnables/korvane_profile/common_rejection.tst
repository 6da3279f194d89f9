{
    "name": "common_rejection",
    "label": "Common Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.common_rejection",
    "config": {
        "params": []
    }
}
