{
    "name": "trip_hv_bulk_read",
    "label": "MOD-2:708 Trip HV Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_bulk_read",
    "config": {
        "params": []
    }
}
