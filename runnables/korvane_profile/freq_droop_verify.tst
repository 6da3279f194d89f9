{
    "name": "freq_droop_verify",
    "label": "MOD-1B:711 Freq Droop Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_verify",
    "config": {
        "params": []
    }
}
