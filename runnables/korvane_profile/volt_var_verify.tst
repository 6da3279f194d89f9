{
    "name": "volt_var_verify",
    "label": "MOD-1B:705 Volt Var Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_verify",
    "config": {
        "params": []
    }
}
