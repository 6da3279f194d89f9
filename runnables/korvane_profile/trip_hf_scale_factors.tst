{
    "name": "trip_hf_scale_factors",
    "label": "Trip HF Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_scale_factors",
    "config": {
        "params": []
    }
}
