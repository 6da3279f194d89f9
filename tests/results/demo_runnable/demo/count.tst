{"name": "count", "type": "test", "label": "Count to three", "description": "", "script": "demo_tests.count", "config": {"params": []}}
