{
    "name": "volt_watt_write_readonly",
    "label": "CRV-1:706 Volt Watt Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_write_readonly",
    "config": {
        "params": []
    }
}
