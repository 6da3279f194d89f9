{
    "name": "volt_watt_rejection",
    "label": "Volt Watt Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_rejection",
    "config": {
        "params": []
    }
}
