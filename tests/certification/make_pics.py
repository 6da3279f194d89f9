"""Writes a small PICS workbook: make_pics.py OUT.xlsx SHEETS.json, SHEETS = {sheet title: [rows]}.

Each row holds the cells Address, Point, Subvalue, Value, R/W, Min, Max, Conformance Notes (a
shorter row leaves the rest blank); a null cell stays blank."""
import json
import sys

import openpyxl

HEADERS = ["Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max", "Conformance Notes"]

out, sheets_file = sys.argv[1], sys.argv[2]
with open(sheets_file) as f:
    sheets = json.load(f)
wb = openpyxl.Workbook()
wb.active.title = "Instructions"
for title, rows in sheets.items():
    ws = wb.create_sheet(title)
    ws.append(HEADERS)
    for row in rows:
        ws.append(row)
wb.save(out)
