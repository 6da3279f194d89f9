{
    "name": "watt_var_crv_error",
    "label": "CRV-3:712 Watt Var Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_crv_error",
    "config": {
        "params": []
    }
}
