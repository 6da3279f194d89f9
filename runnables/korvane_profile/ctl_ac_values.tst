{
    "name": "ctl_ac_values",
    "label": "MOD-3:704 Ctl AC Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_values",
    "config": {
        "params": []
    }
}
