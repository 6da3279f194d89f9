{
    "name": "watt_var_mandatory_points",
    "label": "MOD-1A:712 Watt Var Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.watt_var_mandatory_points",
    "config": {
        "params": []
    }
}
