{
    "name": "ctl_ac_mandatory_points",
    "label": "MOD-1A:704 Ctl AC Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_mandatory_points",
    "config": {
        "params": []
    }
}
