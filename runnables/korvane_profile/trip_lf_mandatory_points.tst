{
    "name": "trip_lf_mandatory_points",
    "label": "MOD-1A:709 Trip LF Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_lf_mandatory_points",
    "config": {
        "params": []
    }
}
