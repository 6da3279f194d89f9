{
    "name": "modbus_single_register_write",
    "label": "Modbus Single Register Write",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_single_register_write",
    "config": {
        "params": []
    }
}
