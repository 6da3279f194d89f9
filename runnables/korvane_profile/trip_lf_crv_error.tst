{
    "name": "trip_lf_crv_error",
    "label": "CRV-3:709 Trip LF Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_crv_error",
    "config": {
        "params": []
    }
}
