{
    "name": "volt_var_reversion",
    "label": "REV-1:705 Volt Var Reversion",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_reversion",
    "config": {
        "params": []
    }
}
