{
    "name": "ctl_ac_reversion",
    "label": "REV-1:704 Ctl AC Reversion",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_reversion",
    "config": {
        "params": []
    }
}
