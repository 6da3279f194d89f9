{
    "name": "watt_var_curve",
    "label": "CRV-2:712 Watt Var Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_curve",
    "config": {
        "params": []
    }
}
