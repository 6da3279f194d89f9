{
    "name": "watt_var_rev_cancel",
    "label": "REV-3:712 Watt Var Rev Cancel",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_rev_cancel",
    "config": {
        "params": []
    }
}
