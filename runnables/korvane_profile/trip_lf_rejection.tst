{
    "name": "trip_lf_rejection",
    "label": "Trip LF Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_rejection",
    "config": {
        "params": []
    }
}
