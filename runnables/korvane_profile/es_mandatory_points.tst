{
    "name": "es_mandatory_points",
    "label": "MOD-1A:703 ES Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_mandatory_points",
    "config": {
        "params": []
    }
}
