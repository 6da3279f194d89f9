{
    "name": "modbus_rtu_baud_rate",
    "label": "Modbus RTU Baud Rate",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_rtu_baud_rate",
    "config": {
        "params": []
    }
}
