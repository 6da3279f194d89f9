{
    "name": "modbus_multiple_tcp_packets",
    "label": "Modbus Multiple TCP Packets",
    "description": "",
    "type": "test",
    "script": "korvane_profile.modbus_multiple_tcp_packets",
    "config": {
        "params": []
    }
}
