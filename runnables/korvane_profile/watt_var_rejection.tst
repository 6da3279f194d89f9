{
    "name": "watt_var_rejection",
    "label": "Watt Var Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_rejection",
    "config": {
        "params": []
    }
}
