{
    "name": "es_rejection",
    "label": "ES Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_rejection",
    "config": {
        "params": []
    }
}
