{
    "name": "common_values",
    "label": "MOD-3:1 Common Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.common_values",
    "config": {
        "params": []
    }
}
