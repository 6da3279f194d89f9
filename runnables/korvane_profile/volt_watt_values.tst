{
    "name": "volt_watt_values",
    "label": "MOD-3:706 Volt Watt Values",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_values",
    "config": {
        "params": []
    }
}
