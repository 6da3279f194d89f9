"""Validates model definitions against the carried model schema with python3-jsonschema, a
second validator beside the program's own; writes one line per file: its name and "valid" or
"invalid".

Usage: check_schema.py SCHEMA CASE_FOLDER OUT_FILE
"""
import json
import os
import sys

import jsonschema

schema_path, folder, out_path = sys.argv[1:4]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)
lines = []
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        doc = json.load(f)
    lines.append("%s %s" % (name, "valid" if validator.is_valid(doc) else "invalid"))
with open(out_path, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
