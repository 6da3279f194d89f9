{
    "name": "trip_lf_curve",
    "label": "CRV-2:709 Trip LF Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_curve",
    "config": {
        "params": []
    }
}
