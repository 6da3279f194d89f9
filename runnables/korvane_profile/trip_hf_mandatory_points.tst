{
    "name": "trip_hf_mandatory_points",
    "label": "MOD-1A:710 Trip HF Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.trip_hf_mandatory_points",
    "config": {
        "params": []
    }
}
