{
    "name": "trip_hv_rejection",
    "label": "Trip HV Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_rejection",
    "config": {
        "params": []
    }
}
