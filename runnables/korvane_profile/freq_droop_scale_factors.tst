{
    "name": "freq_droop_scale_factors",
    "label": "Freq Droop Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_scale_factors",
    "config": {
        "params": []
    }
}
