{
    "name": "common_mandatory_points",
    "label": "MOD-1A:1 Common Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.common_mandatory_points",
    "config": {
        "params": []
    }
}
