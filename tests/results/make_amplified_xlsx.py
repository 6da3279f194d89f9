# Writes a small workbook whose sheet "1" has one shared string of 1 MiB in 1,000 cells.
import sys
import zipfile

path = sys.argv[1]
cells = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
big = "A" * (1 << 20)
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rns = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
rows = "".join('<row r="%d"><c r="B%d" t="s"><v>0</v></c></row>' % (i, i) for i in range(1, cells + 1))
parts = {
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "xl/workbook.xml": '<?xml version="1.0"?><workbook %s %s><sheets><sheet name="1" sheetId="1" r:id="rId1"/></sheets></workbook>' % (ns, rns),
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
    "xl/sharedStrings.xml": '<?xml version="1.0"?><sst %s count="1" uniqueCount="1"><si><t>%s</t></si></sst>' % (ns, big),
    "xl/worksheets/sheet1.xml": '<?xml version="1.0"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (ns, rows),
}
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name, text in parts.items():
        z.writestr(name, text)
