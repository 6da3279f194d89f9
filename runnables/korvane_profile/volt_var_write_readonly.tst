{
    "name": "volt_var_write_readonly",
    "label": "CRV-1:705 Volt Var Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_write_readonly",
    "config": {
        "params": []
    }
}
