{
    "name": "trip_hf_crv_error",
    "label": "CRV-3:710 Trip HF Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_crv_error",
    "config": {
        "params": []
    }
}
