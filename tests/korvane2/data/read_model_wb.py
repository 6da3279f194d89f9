"""Prints what an independent xlsx reader sees in a model-definition workbook, as JSON:
the sheet titles, the index rows, each model sheet's column titles and row count, and the
first column of each error sheet."""
import json
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames, "index": [], "columns": {}, "rows": {}, "errors": {}}
for row in wb.worksheets[0].iter_rows(values_only=True):
    out["index"].append(list(row))
for ws in wb.worksheets[1:]:
    rows = list(ws.iter_rows(values_only=True))
    if ws.title.endswith(" Error"):
        out["errors"][ws.title] = [r[0] for r in rows]
    else:
        out["columns"][ws.title] = list(rows[0])
        out["rows"][ws.title] = len(rows) - 1
print(json.dumps(out))
