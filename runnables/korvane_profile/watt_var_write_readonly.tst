{
    "name": "watt_var_write_readonly",
    "label": "CRV-1:712 Watt Var Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_write_readonly",
    "config": {
        "params": []
    }
}
