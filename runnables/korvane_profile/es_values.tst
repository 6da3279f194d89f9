{
    "name": "es_values",
    "label": "MOD-3:703 ES Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_values",
    "config": {
        "params": []
    }
}
