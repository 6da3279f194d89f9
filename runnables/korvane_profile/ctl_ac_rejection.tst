{
    "name": "ctl_ac_rejection",
    "label": "Ctl AC Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_rejection",
    "config": {
        "params": []
    }
}
