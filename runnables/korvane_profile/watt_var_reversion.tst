{
    "name": "watt_var_reversion",
    "label": "REV-1:712 Watt Var Reversion",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_reversion",
    "config": {
        "params": []
    }
}
