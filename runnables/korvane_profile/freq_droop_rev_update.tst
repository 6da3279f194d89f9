{
    "name": "freq_droop_rev_update",
    "label": "REV-2:711 Freq Droop Rev Update",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_rev_update",
    "config": {
        "params": []
    }
}
