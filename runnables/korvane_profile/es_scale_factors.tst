{
    "name": "es_scale_factors",
    "label": "ES Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.es_scale_factors",
    "config": {
        "params": []
    }
}
