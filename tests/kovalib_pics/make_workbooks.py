"""Writes the PICS reader's sample workbooks into the folder given as argument."""
import os
import sys
import zipfile

import openpyxl

out = sys.argv[1]
HEADERS = ["Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max", "Conformance Notes"]

# Written by openpyxl: shared strings, booleans, numbers, empty cells, a symbol row, a repeat.
wb = openpyxl.Workbook()
wb.active.title = "Instructions"
wb.active["A1"] = "Fill in the values."
wb.create_sheet("Notes")["B2"] = "WMax"
s1 = wb.create_sheet("1")
s1.append(HEADERS)
s1.append([40002, "Mn", None, "Acme", "R", None, None, None])
s1.append([40018, "Md", None, "X 1", "R", None, None, "note"])
s1.append([40034, "Opt", None, True, "R", None, None, None])
s1.append([40050, "Vr", None, "True", "R", None, None, None])
s1.append([None, None, "SYM_A", None, None, None, None, None])
s1.append([40066, "DA", None, 5, "RW", 0, 247, None])
s1.append([40067, "WMax", None, 2.5, "RW", -1.5, 10.0, None])
s1.append([None, "", "skip", None, None, None, None, None])
s1.append([40068, "DA", None, 6, "RW", 1, 246, None])
s704 = wb.create_sheet("704")
s704.append(HEADERS)
s704.append([40100, "PFWInj.PF", None, "supported", "RW", 0.8, 1, None])
wb.save(os.path.join(out, "openpyxl.xlsx"))

CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="xml" ContentType="application/xml"/></Types>')
WB = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
      '<sheet name="1" sheetId="1" r:id="rId1"/></sheets></workbook>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
        'Target="/xl/worksheets/sheet1.xml"/></Relationships>')
SST = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
       '<si><t>Point</t></si><si><r><t>Ac</t></r><r><t>me</t></r><rPh><t>x</t></rPh></si></sst>')
MAIN = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'


def package(name, sheet_xml, sst=SST):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("xl/workbook.xml", WB)
        z.writestr("xl/_rels/workbook.xml.rels", RELS)
        z.writestr("xl/sharedStrings.xml", sst)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml)


# Inline strings, rich shared strings, formula results, cells without references.
package("inline.xlsx",
        '<?xml version="1.0" encoding="UTF-8"?><worksheet ' + MAIN + '><sheetData>'
        '<row r="1"><c r="B1" t="s"><v>0</v></c></row>'
        '<row r="2"><c r="B2" t="inlineStr"><is><t>Mn</t></is></c><c r="D2" t="s"><v>1</v></c></row>'
        '<row r="3"><c r="B3" t="inlineStr"><is><r><t>M</t></r><r><t>d</t></r></is></c>'
        '<c r="D3" t="str"><f>CONCAT("X"," 1")</f><v>X 1</v></c><c r="F3"><f>1+1</f><v>2</v></c>'
        '<c r="G3" t="b"><f>TRUE()</f><v>1</v></c><c r="H3" t="e"><v>#DIV/0!</v></c></row>'
        '<row><c t="inlineStr"><is><t>A</t></is></c><c t="inlineStr"><is><t>Next</t></is></c></row>'
        '</sheetData></worksheet>')

# A zip bomb: a sheet of a few hundred bytes packed that unpacks to 64 MiB.
package("bomb.xlsx", '<?xml version="1.0"?><worksheet ' + MAIN + '><sheetData>' + " " * (64 << 20) +
        '</sheetData></worksheet>')
# Broken XML and an out-of-range shared string.
package("broken.xlsx", '<?xml version="1.0"?><worksheet ' + MAIN + '><sheetData><row r="1"><c r="A1"')
package("badindex.xlsx", '<?xml version="1.0"?><worksheet ' + MAIN + '><sheetData><row r="1">'
        '<c r="B1" t="s"><v>7</v></c></row></sheetData></worksheet>')
with open(os.path.join(out, "notzip.xlsx"), "w") as f:
    f.write("not a workbook")

# A flat OpenDocument sheet for LibreOffice to convert.
def cell(v):
    if v is None:
        return "<table:table-cell/>"
    if isinstance(v, bool):
        return ('<table:table-cell table:style-name="ce1" office:value-type="boolean" office:boolean-value="%s"><text:p>%s</text:p>'
                '</table:table-cell>' % ("true" if v else "false", "TRUE" if v else "FALSE"))
    if isinstance(v, (int, float)):
        return '<table:table-cell office:value-type="float" office:value="%s"><text:p>%s</text:p></table:table-cell>' % (v, v)
    return '<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>' % v

rows = [HEADERS, [40002, "Mn", None, "Acme", "R"], [40018, "Md", None, "X 1", "R"],
        [40034, "Opt", None, True, "R"], [40050, "Vr", None, "True", "R"], [40066, "DA", None, 5, "RW", 0, 247],
        [40067, "WMax", None, 2.5, "RW", None, 10]]
table = "".join("<table:table-row>%s</table:table-row>" % "".join(cell(v) for v in r) for r in rows)
with open(os.path.join(out, "lo.fods"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?><office:document '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
            'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
            'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            '<office:automatic-styles><number:boolean-style style:name="N99"><number:boolean/></number:boolean-style>'
            '<style:style style:name="ce1" style:family="table-cell" style:parent-style-name="Default" '
            'style:data-style-name="N99"/></office:automatic-styles><office:body><office:spreadsheet>'
            '<table:table table:name="Notes"><table:table-row><table:table-cell/></table:table-row></table:table>'
            '<table:table table:name="1">' + table + '</table:table></office:spreadsheet></office:body></office:document>')
