{
    "name": "watt_var_rev_update",
    "label": "REV-2:712 Watt Var Rev Update",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_rev_update",
    "config": {
        "params": []
    }
}
