{
    "name": "es_verify",
    "label": "MOD-1B:703 ES Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_verify",
    "config": {
        "params": []
    }
}
