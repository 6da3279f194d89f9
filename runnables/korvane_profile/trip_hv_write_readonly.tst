{
    "name": "trip_hv_write_readonly",
    "label": "CRV-1:708 Trip HV Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_write_readonly",
    "config": {
        "params": []
    }
}
