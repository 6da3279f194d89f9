{
    "name": "volt_var_rejection",
    "label": "Volt Var Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_rejection",
    "config": {
        "params": []
    }
}
