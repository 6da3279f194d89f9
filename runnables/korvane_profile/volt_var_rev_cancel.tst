{
    "name": "volt_var_rev_cancel",
    "label": "REV-3:705 Volt Var Rev Cancel",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_rev_cancel",
    "config": {
        "params": []
    }
}
