{
    "name": "volt_watt_rev_update",
    "label": "REV-2:706 Volt Watt Rev Update",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_rev_update",
    "config": {
        "params": []
    }
}
