{
    "name": "freq_droop_values",
    "label": "MOD-3:711 Freq Droop Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_values",
    "config": {
        "params": []
    }
}
