{
    "name": "volt_watt_mandatory_points",
    "label": "MOD-1A:706 Volt Watt Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_mandatory_points",
    "config": {
        "params": []
    }
}
