{
    "name": "volt_watt_curve",
    "label": "CRV-2:706 Volt Watt Curve",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_curve",
    "config": {
        "params": []
    }
}
