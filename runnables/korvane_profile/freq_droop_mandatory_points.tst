{
    "name": "freq_droop_mandatory_points",
    "label": "MOD-1A:711 Freq Droop Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_mandatory_points",
    "config": {
        "params": []
    }
}
