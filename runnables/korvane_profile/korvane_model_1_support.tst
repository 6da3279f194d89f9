{
    "name": "verify_common_model",
    "label": "Korvane Model 1 Support",
    "description": "",
    "type": "test",
    "script": "korvane_profile.verify_common_model",
    "config": {
        "params": []
    }
}
