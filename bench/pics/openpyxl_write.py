"""Writes a workbook of the cells in a JSON dump (sheets of [row, col, value]) N times with
openpyxl; prints the mean seconds per workbook."""
import json
import sys
import time

import openpyxl

cells_file, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
sheets = json.load(open(cells_file))
start = time.perf_counter()
for _ in range(n):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for s in sheets:
        ws = wb.create_sheet(s["title"])
        for r, c, v in s["cells"]:
            ws.cell(r, c, v)
    wb.save(out)
print((time.perf_counter() - start) / n)
