{
    "name": "ctl_ac_verify",
    "label": "MOD-1B:704 Ctl AC Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_verify",
    "config": {
        "params": []
    }
}
