{
    "name": "volt_watt_verify",
    "label": "MOD-1B:706 Volt Watt Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_verify",
    "config": {
        "params": []
    }
}
