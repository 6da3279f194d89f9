{
    "name": "trip_lf_bulk_read",
    "label": "MOD-2:709 Trip LF Model Implementation",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_bulk_read",
    "config": {
        "params": []
    }
}
