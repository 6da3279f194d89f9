{
    "name": "trip_hv_scale_factors",
    "label": "Trip HV Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_scale_factors",
    "config": {
        "params": []
    }
}
