{
    "name": "trip_hf_rejection",
    "label": "Trip HF Rejection",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_rejection",
    "config": {
        "params": []
    }
}
