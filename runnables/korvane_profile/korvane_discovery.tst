{
    "name": "korvane_discovery",
    "label": "Korvane Discovery",
    "description": "",
    "type": "test",
    "script": "korvane_profile.korvane_discovery",
    "config": {
        "params": []
    }
}
