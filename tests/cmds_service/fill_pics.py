"""Fills a PICS workbook the way an engineer would in a spreadsheet program (openpyxl).

usage: fill_pics.py <in.xlsx> <out.xlsx> <fills.json>
fills: {"info": {label: value}, "tdefs": {type: {param: value}}, "pdefs": {category: {param: value}},
        "drop": [sheet title, ...]}
JSON true/false become boolean cells, texts text cells, numbers number cells; a parameter the
sheet does not list is added as a new row of its block.
"""
import json
import sys

import openpyxl


def block_rows(ws, start_col, key):
    """Rows of the block that begins with `key` in column `start_col`, up to the next block."""
    rows, inside = [], False
    for r in range(2, ws.max_row + 1):
        v = ws.cell(r, start_col).value
        if v not in (None, ""):
            if inside:
                break
            inside = v == key
            if inside:
                rows.append(r)
            continue
        if inside:
            rows.append(r)
    return rows


def set_params(ws, start_col, name_col, value_col, key, params):
    rows = block_rows(ws, start_col, key)
    if not rows:
        raise SystemExit(f"no block {key!r} in {ws.title}")
    for pname, value in params.items():
        for r in rows[1:]:
            if ws.cell(r, name_col).value == pname:
                ws.cell(r, value_col).value = value
                break
        else:
            r = rows[-1] + 1
            ws.insert_rows(r)
            ws.cell(r, name_col).value = pname
            ws.cell(r, value_col).value = value
            rows.append(r)


def main():
    src, dst, fills_file = sys.argv[1:4]
    with open(fills_file) as f:
        fills = json.load(f)
    wb = openpyxl.load_workbook(src)
    info = wb["Product and Testing Info"] if fills.get("info") else None
    for label, value in fills.get("info", {}).items():
        for r in range(1, info.max_row + 1):
            if info.cell(r, 1).value == label:
                info.cell(r, 2).value = value
                break
        else:
            raise SystemExit(f"no row {label!r}")
    for tdef, params in fills.get("tdefs", {}).items():
        set_params(wb["Test Lab Settings"], 1, 3, 5, tdef, params)
    for category, params in fills.get("pdefs", {}).items():
        set_params(wb["IEEE 1547 Electrical Test Setup"], 1, 4, 7, category, params)
    for title in fills.get("drop", []):
        del wb[title]
    wb.save(dst)


if __name__ == "__main__":
    main()
