{
    "name": "freq_droop_control",
    "label": "Freq Droop Control",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_control",
    "config": {
        "params": []
    }
}
