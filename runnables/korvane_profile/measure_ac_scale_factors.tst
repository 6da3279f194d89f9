{
    "name": "measure_ac_scale_factors",
    "label": "Measure AC Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.measure_ac_scale_factors",
    "config": {
        "params": []
    }
}
