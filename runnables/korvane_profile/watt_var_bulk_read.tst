{
    "name": "watt_var_bulk_read",
    "label": "MOD-2:712 Watt Var Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_bulk_read",
    "config": {
        "params": []
    }
}
