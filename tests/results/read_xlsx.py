"""Prints a workbook as JSON: per sheet its title, cell values by row, merged ranges and widths."""
import json
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    rows = [[c.value for c in row] for row in ws.iter_rows()]
    widths = {k: v.width for k, v in ws.column_dimensions.items() if v.width}
    bold = [c.coordinate for row in ws.iter_rows() for c in row if c.font and c.font.b]
    out.append({"title": ws.title, "rows": rows, "merged": sorted(str(r) for r in ws.merged_cells.ranges),
                "widths": widths, "bold": bold})
print(json.dumps(out))
