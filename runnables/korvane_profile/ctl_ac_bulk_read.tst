{
    "name": "ctl_ac_bulk_read",
    "label": "MOD-2:704 Ctl AC Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.ctl_ac_bulk_read",
    "config": {
        "params": []
    }
}
