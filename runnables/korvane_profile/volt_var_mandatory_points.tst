{
    "name": "volt_var_mandatory_points",
    "label": "MOD-1A:705 Volt Var Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_var_mandatory_points",
    "config": {
        "params": []
    }
}
