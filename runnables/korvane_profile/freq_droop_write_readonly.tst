{
    "name": "freq_droop_write_readonly",
    "label": "CRV-1:711 Freq Droop Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_write_readonly",
    "config": {
        "params": []
    }
}
