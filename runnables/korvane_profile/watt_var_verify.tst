{
    "name": "watt_var_verify",
    "label": "MOD-1B:712 Watt Var Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_verify",
    "config": {
        "params": []
    }
}
