{
    "name": "trip_hf_bulk_read",
    "label": "MOD-2:710 Trip HF Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_bulk_read",
    "config": {
        "params": []
    }
}
