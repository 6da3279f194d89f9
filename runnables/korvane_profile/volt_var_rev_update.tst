{
    "name": "volt_var_rev_update",
    "label": "REV-2:705 Volt Var Rev Update",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_rev_update",
    "config": {
        "params": []
    }
}
