{
    "name": "ctl_ac_rev_cancel",
    "label": "REV-3:704 Ctl AC Rev Cancel",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_rev_cancel",
    "config": {
        "params": []
    }
}
