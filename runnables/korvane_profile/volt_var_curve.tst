{
    "name": "volt_var_curve",
    "label": "CRV-2:705 Volt Var Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_curve",
    "config": {
        "params": []
    }
}
