"""Completes a generated PICS workbook as an engineer would, with python3-openpyxl: a value
range in grey Min/Max cells of models 702 and 705, a conformance note, the manufacturer and
interface on the product sheet, and every empty electrical parameter value. Prints what it
entered as one JSON line; exits 2 when a cell it must fill is not where the layout puts it.

Usage: fill_pics.py WORKBOOK
"""
import json
import sys

import openpyxl

GREY = "DDDDDD"
path = sys.argv[1]
wb = openpyxl.load_workbook(path)
entered = {"ranges": {}, "params": []}  # params: [row, name, value, entered by hand]


def fail(what):
    print(what, file=sys.stderr)
    sys.exit(2)


def point_row(ws, point):
    for row in ws.iter_rows(min_row=2):
        if row[1].value == point:
            return row
    fail("no row for %s in sheet %s" % (point, ws.title))


def set_range(model, point, lo, hi):
    row = point_row(wb[model], point)
    for cell in (row[5], row[6]):
        if not (cell.fill.fgColor.rgb or "").endswith(GREY):
            fail("%s %s: Min/Max not grey" % (model, point))
    row[5].value, row[6].value = lo, hi
    entered["ranges"]["%s/%s" % (model, point)] = [lo, hi]
    return row


row = set_range("702", "WMax", 500, 9500)
row[7].value = "Limited by the DC input below 500 W"
set_range("705", "Crv.1.Pt.1.V", 90.5, 110)

info = wb["Product and Testing Info"]
for r in info.iter_rows(min_row=1, max_col=2):
    if r[0].value == "Manufacturer Name":
        r[1].value = "Halvorn"
    if r[0].value == "Interface Type":
        r[1].value = "Modbus TCP"

setup = wb["IEEE 1547 Electrical Test Setup"]
n = 0
for r in setup.iter_rows(min_row=2, max_col=7):
    if not r[3].value:
        continue
    by_hand = r[6].value in (None, "")
    if by_hand:
        n += 1
        r[6].value = 100 + n
    entered["params"].append([r[3].row, r[3].value, r[6].value, by_hand])

wb.save(path)
print(json.dumps(entered))
