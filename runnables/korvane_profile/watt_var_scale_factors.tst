{
    "name": "watt_var_scale_factors",
    "label": "Watt Var Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_scale_factors",
    "config": {
        "params": []
    }
}
