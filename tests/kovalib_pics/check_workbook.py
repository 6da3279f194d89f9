"""Reads a generated PICS workbook with openpyxl and checks its layout; prints what is wrong.

Usage: check_workbook.py FILE MODEL_IDS(comma separated, "" for none) ERRORS(0/1)
"""
import sys

import openpyxl

path, models, want_errors = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
models = [m for m in models.split(",") if m]
wb = openpyxl.load_workbook(path)
problems = []


def width(ws, col):
    # The writer stores a width with the character padding added (200 -> 200.71).
    return int(ws.column_dimensions[col].width or 0)


def check(cond, what):
    if not cond:
        problems.append(what)


titles = wb.sheetnames
expected = ["Instructions"] + (["Errors"] if want_errors else []) + [
    "Product and Testing Info", "Test Lab Settings", "IEEE 1547 Electrical Test Setup"] + models
check(titles == expected, "titles %r" % titles)

ins = wb["Instructions"]
check(ins.max_row == 26, "instructions rows %d" % ins.max_row)
check(ins["A1"].value == "Korvane PICS", "instruction 1")
check(width(ins, "A") == 200, "instructions width")
check(ins.sheet_view.showGridLines is False, "instructions grid lines")
check(ins["A1"].font.sz == 14, "body font size")

pt = wb["Product and Testing Info"]
check(pt.max_row == 35, "product rows %d" % pt.max_row)
check(pt["A1"].value == "Product Information" and pt["A1"].font.b, "product row 1")
check(pt["A35"].value == "Timeout (secs)", "product row 35")
check(pt["A6"].value is None and pt["A14"].value is None, "blank rows")
check(width(pt, "A") == 30 and width(pt, "B") == 100, "widths")
formulas = {str(dv.sqref): dv.formula1 for dv in pt.data_validations.dataValidation}
check(formulas.get("B11") == '"Employee,Sub-Contractor,Other (input  description)"', "B11 %r" % formulas)
check(formulas.get("B16") == '"ieee_1547_1_clause_5_6,ieee_1547_1_clause_6_comm"', "B16")
check(formulas.get("B19") == '"Modbus TCP,RTU,IEEE 2030.5"', "B19")
check(formulas.get("B24") == '"None,Even"', "B24")
check(all(dv.allow_blank for dv in pt.data_validations.dataValidation), "allow blank")
check(pt["B16"].alignment.horizontal == "left", "float_left on a list cell")

for title, n in (("Test Lab Settings", 5), ("IEEE 1547 Electrical Test Setup", 7)):
    ws = wb[title]
    check(ws.freeze_panes == "A2", "%s panes %r" % (title, ws.freeze_panes))
    check(ws["A1"].font.b and ws.cell(1, n).value is not None, "%s header" % title)

for m in models:
    ws = wb[m]
    check(ws.freeze_panes is None, "model panes")
    check([c.value for c in ws[1]] == ["Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max",
                                       "Conformance Notes"], "model %s header" % m)
    check(ws["A1"].fill.fgColor.rgb.endswith("DDDDDD"), "hdr fill")
    check(width(ws, "H") == 80 and width(ws, "B") == 30,
          "model widths")
    check(ws["B2"].value == "ID" and ws["D2"].value == int(m), "model %s ID row" % m)
    check(ws["A2"].fill.fgColor.rgb.endswith("DCE6F1"), "group_0 fill")
    check(ws["A2"].border.left.style == "thin", "border")

if want_errors:
    es = wb["Errors"]
    check([c.value for c in es[1]] == ["Worksheet", "Row", "Col", "Value"], "errors header")
    check(es.max_row >= 2 and "\\x00" in es["D2"].value, "errors row 2")
    bad = wb[es["A2"].value].cell(es["B2"].value, es["C2"].value)
    check("\\x00" in bad.value and bad.fill.fgColor.rgb.endswith("FFC7CE"), "bad cell")

print("\n".join(problems))
sys.exit(1 if problems else 0)
