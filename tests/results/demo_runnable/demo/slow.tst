{"name": "slow", "type": "test", "label": "Slow ticker", "description": "", "script": "demo_tests.slow", "config": {"params": []}}
