{
    "name": "modbus_rtu_partial_request",
    "label": "Modbus RTU Partial Request",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_rtu_partial_request",
    "config": {
        "params": []
    }
}
