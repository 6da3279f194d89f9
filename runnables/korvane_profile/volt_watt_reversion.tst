{
    "name": "volt_watt_reversion",
    "label": "REV-1:706 Volt Watt Reversion",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_reversion",
    "config": {
        "params": []
    }
}
