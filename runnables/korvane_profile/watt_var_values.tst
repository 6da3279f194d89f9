{
    "name": "watt_var_values",
    "label": "MOD-3:712 Watt Var Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_values",
    "config": {
        "params": []
    }
}
