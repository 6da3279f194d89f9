{
    "name": "volt_watt_bulk_read",
    "label": "MOD-2:706 Volt Watt Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.volt_watt_bulk_read",
    "config": {
        "params": []
    }
}
