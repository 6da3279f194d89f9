{
    "name": "modbus_tcp_interface",
    "label": "Modbus TCP Interface",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_tcp_interface",
    "config": {
        "params": []
    }
}
