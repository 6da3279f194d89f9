{
    "name": "measure_ac_verify",
    "label": "MOD-1B:701 Measure AC Verify",
    "description": "",
    "type": "test",
    "script": "korvane_profile.measure_ac_verify",
    "config": {
        "params": []
    }
}
