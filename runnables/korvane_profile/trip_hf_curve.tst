{
    "name": "trip_hf_curve",
    "label": "CRV-2:710 Trip HF Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_curve",
    "config": {
        "params": []
    }
}
