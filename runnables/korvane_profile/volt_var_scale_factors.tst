{
    "name": "volt_var_scale_factors",
    "label": "Volt Var Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_scale_factors",
    "config": {
        "params": []
    }
}
