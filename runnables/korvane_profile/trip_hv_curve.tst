{
    "name": "trip_hv_curve",
    "label": "CRV-2:708 Trip HV Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_curve",
    "config": {
        "params": []
    }
}
