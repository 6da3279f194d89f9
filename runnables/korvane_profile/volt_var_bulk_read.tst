{
    "name": "volt_var_bulk_read",
    "label": "MOD-2:705 Volt Var Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_bulk_read",
    "config": {
        "params": []
    }
}
