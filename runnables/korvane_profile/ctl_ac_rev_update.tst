{
    "name": "ctl_ac_rev_update",
    "label": "REV-2:704 Ctl AC Rev Update",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_rev_update",
    "config": {
        "params": []
    }
}
