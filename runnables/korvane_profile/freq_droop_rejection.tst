{
    "name": "freq_droop_rejection",
    "label": "Freq Droop Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_rejection",
    "config": {
        "params": []
    }
}
