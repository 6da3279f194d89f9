{
    "name": "trip_hv_crv_error",
    "label": "CRV-3:708 Trip HV Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_crv_error",
    "config": {
        "params": []
    }
}
