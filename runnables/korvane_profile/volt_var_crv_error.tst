{
    "name": "volt_var_crv_error",
    "label": "CRV-3:705 Volt Var Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_crv_error",
    "config": {
        "params": []
    }
}
