{
    "name": "volt_watt_scale_factors",
    "label": "Volt Watt Scale Factors",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_scale_factors",
    "config": {
        "params": []
    }
}
