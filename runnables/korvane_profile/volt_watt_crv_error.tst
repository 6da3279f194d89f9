{
    "name": "volt_watt_crv_error",
    "label": "CRV-3:706 Volt Watt Crv Error",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_crv_error",
    "config": {
        "params": []
    }
}
