{
    "name": "trip_hf_write_readonly",
    "label": "CRV-1:710 Trip HF Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_write_readonly",
    "config": {
        "params": []
    }
}
