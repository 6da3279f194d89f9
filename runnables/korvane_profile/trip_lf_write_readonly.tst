{
    "name": "trip_lf_write_readonly",
    "label": "CRV-1:709 Trip LF Write Readonly",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_write_readonly",
    "config": {
        "params": []
    }
}
