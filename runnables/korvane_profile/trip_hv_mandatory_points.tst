{
    "name": "trip_hv_mandatory_points",
    "label": "MOD-1A:708 Trip HV Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hv_mandatory_points",
    "config": {
        "params": []
    }
}
