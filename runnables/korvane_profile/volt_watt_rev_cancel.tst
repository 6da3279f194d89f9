{
    "name": "volt_watt_rev_cancel",
    "label": "REV-3:706 Volt Watt Rev Cancel",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_rev_cancel",
    "config": {
        "params": []
    }
}
