"""Writes the fuzz corpus of the xlsx and PICS readers: a few tiny valid workbooks.

Run once with /usr/bin/python3 from this folder; the outputs are checked in."""
import os
import zipfile

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
HEADERS = ["Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max", "Conformance Notes"]


def hand_made(path, sheets, shared=None):
    """A minimal workbook: sheets is a list of (title, sheetData xml)."""
    rels = "".join('<Relationship Id="rId%d" Type="worksheet" Target="worksheets/sheet%d.xml"/>' % (i, i)
                   for i in range(1, len(sheets) + 1))
    entries = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (t, i, i)
                      for i, (t, _) in enumerate(sheets, 1))
    parts = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "xl/workbook.xml": '<?xml version="1.0"?><workbook %s %s><sheets>%s</sheets></workbook>' % (NS, RNS, entries),
        "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % rels,
    }
    if shared is not None:
        parts["xl/sharedStrings.xml"] = '<?xml version="1.0"?><sst %s>%s</sst>' % (
            NS, "".join("<si><t>%s</t></si>" % s for s in shared))
    for i, (_, data) in enumerate(sheets, 1):
        parts["xl/worksheets/sheet%d.xml" % i] = '<?xml version="1.0"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (NS, data)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)


def pics_rows(rows):
    """sheetData of a PICS model sheet with inline strings."""
    out = []
    for r, row in enumerate([HEADERS] + rows, 1):
        cells = []
        for c, v in enumerate(row):
            ref = "%s%d" % ("ABCDEFGH"[c], r)
            if v is None:
                continue
            if isinstance(v, bool):
                cells.append('<c r="%s" t="b"><v>%d</v></c>' % (ref, v))
            elif isinstance(v, (int, float)):
                cells.append('<c r="%s"><v>%s</v></c>' % (ref, v))
            else:
                cells.append('<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, v))
        out.append('<row r="%d">%s</row>' % (r, "".join(cells)))
    return "".join(out)


def main():
    xlsx = os.path.join(HERE, "corpus_xlsx")
    pics = os.path.join(HERE, "corpus_pics")
    os.makedirs(xlsx, exist_ok=True)
    os.makedirs(pics, exist_ok=True)
    hand_made(os.path.join(xlsx, "shared.xlsx"),
              [("S", '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1"><v>1.5</v></c></row>'
                     '<row r="3"><c r="A3" t="b"><v>1</v></c><c r="D3" t="str"><v>x</v></c><c r="E3"><v>-7</v></c></row>')],
              shared=["one", "line_x000A_feed"])
    hand_made(os.path.join(xlsx, "inline.xlsx"),
              [("A", '<row><c t="inlineStr"><is><r><t>rich</t></r><r><t> text</t></r></is></c><c><v>1e3</v></c></row>'),
               ("B", "")])
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active.append(["a", 1, 2.5, True, None, "b"])
    wb.save(os.path.join(xlsx, "openpyxl.xlsx"))

    hand_made(os.path.join(pics, "model1.xlsx"),
              [("1", pics_rows([[40002, "Mn", None, "Acme", "R"], [40018, "Md", None, "X 1", "R"]]))])
    hand_made(os.path.join(pics, "models.xlsx"),
              [("Instructions", ""),
               ("1", pics_rows([[40002, "Mn", None, "Acme", "R"], [40003, "Opt", None, True, "R"]])),
               ("704", pics_rows([[40100, "PFWInj.PF", None, "supported", "RW", 0.8, 1],
                                  [None, None, "SYM_A", None, None],
                                  [40101, "Crv.1.Pt.2.V", None, 5, "RW", 0, 247, "note"]]))])
    wb = openpyxl.Workbook()
    wb.active.title = "1"
    wb.active.append(HEADERS)
    wb.active.append([40002, "Mn", None, "Acme", "R", None, None, None])
    wb.active.append([40066, "DA", None, 5, "RW", 0, 247, None])
    wb.save(os.path.join(pics, "openpyxl.xlsx"))


main()
