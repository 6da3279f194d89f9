{
    "name": "trip_lf_scale_factors",
    "label": "Trip LF Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_scale_factors",
    "config": {
        "params": []
    }
}
