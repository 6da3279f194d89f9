{
    "name": "freq_droop_bulk_read",
    "label": "MOD-2:711 Freq Droop Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.freq_droop_bulk_read",
    "config": {
        "params": []
    }
}
