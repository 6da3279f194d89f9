{
    "name": "measure_ac_mandatory_points",
    "label": "MOD-1A:701 Measure AC Mandatory Points",
    "description": "",
    "type": "test",
    "script": "korvane_profile.measure_ac_mandatory_points",
    "config": {
        "params": []
    }
}
