{
    "name": "modbus_rtu_interface",
    "label": "Modbus RTU Interface",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_rtu_interface",
    "config": {
        "params": []
    }
}
