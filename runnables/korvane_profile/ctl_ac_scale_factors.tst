{
    "name": "ctl_ac_scale_factors",
    "label": "Ctl AC Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_scale_factors",
    "config": {
        "params": []
    }
}
