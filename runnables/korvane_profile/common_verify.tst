{
    "name": "common_verify",
    "label": "MOD-1B:1 Common Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.common_verify",
    "config": {
        "params": []
    }
}
