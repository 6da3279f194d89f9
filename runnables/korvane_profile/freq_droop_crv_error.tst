{
    "name": "freq_droop_crv_error",
    "label": "CRV-3:711 Freq Droop Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_crv_error",
    "config": {
        "params": []
    }
}
