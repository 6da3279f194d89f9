{
    "name": "freq_droop_rev_cancel",
    "label": "REV-3:711 Freq Droop Rev Cancel",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_rev_cancel",
    "config": {
        "params": []
    }
}
