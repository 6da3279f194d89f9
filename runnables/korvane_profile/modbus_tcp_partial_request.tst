{
    "name": "modbus_tcp_partial_request",
    "label": "Modbus TCP Partial Request",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_tcp_partial_request",
    "config": {
        "params": []
    }
}
