{
    "name": "freq_droop_reversion",
    "label": "REV-1:711 Freq Droop Reversion",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_reversion",
    "config": {
        "params": []
    }
}
