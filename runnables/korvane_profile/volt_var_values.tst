{
    "name": "volt_var_values",
    "label": "MOD-3:705 Volt Var Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_values",
    "config": {
        "params": []
    }
}
