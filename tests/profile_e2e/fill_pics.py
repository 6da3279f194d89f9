"""Completes a generated PICS workbook the way a test engineer does, from the device's own values:
    fill_pics.py PICS.xlsx DEVICE.json IPADDR PORT UNIT_ID
DEVICE.json holds the device's detail record ({"models": [model detail records]}), as the open
route answers it. The product form gets
the interface (Modbus TCP, address, port, unit id) and the maker's names from model 1; on the
model sheets every "supported" Value cell of model 1 but the device address (the identity the
tests compare exactly) gets the device's value, and the other cells stay as the writer pre-filled
them."""
import json
import sys

import openpyxl

COL_POINT, COL_SUBVALUE, COL_VALUE = 2, 3, 4
# "Product and Testing Info": the rows of the form's entry cells (column B).
ROW_MANUFACTURER, ROW_PRODUCT, ROW_MODEL_NUMBERS = 3, 4, 5
ROW_INTERFACE_TYPE, ROW_TCP_IPADDR, ROW_TCP_PORT, ROW_TCP_UNIT_ID = 19, 27, 28, 29


def lookup(record, path):
    """The point detail record at a point path ("Crv.1.Pt.2.V") of a model's detail record."""
    node = record
    parts = path.split(".")
    i = 0
    while i < len(parts):
        if not isinstance(node, dict) or parts[i] not in node:
            return None
        node = node[parts[i]]
        i += 1
        if isinstance(node, list):
            if i >= len(parts):
                return None
            n = int(parts[i]) - 1
            if n < 0 or n >= len(node):
                return None
            node = node[n]
            i += 1
    return node if isinstance(node, dict) and "is_impl" in node else None


def plain(value):
    """A detail value as a user types it: a string point's hexadecimal text decoded (every other
    point's value is a number)."""
    if isinstance(value, str):
        return bytes.fromhex(value).split(b"\0", 1)[0].decode("latin-1")
    return value


def main():
    book_path, device_path, ipaddr, port, unit_id = sys.argv[1:6]
    with open(device_path, encoding="utf-8") as f:
        device = json.load(f)
    wb = openpyxl.load_workbook(book_path)
    models = {str(m.get("model_id")): m for m in device["models"]}

    m1 = models.get("1")
    if m1 is None:
        sys.exit("the device has no model 1")
    sheet = wb["1"]
    for row in sheet.iter_rows(min_row=2):
        path = row[COL_POINT - 1].value
        if not path or row[COL_SUBVALUE - 1].value:
            continue
        cell = row[COL_VALUE - 1]
        # The device address stays "supported": the tests check it lies in 1 to 247.
        if cell.value != "supported" or path == "DA":
            continue
        rec = lookup(m1, path)
        if rec is not None and rec["is_impl"] and rec["value"] is not None:
            cell.value = plain(rec["value"])

    def text(name):
        rec = lookup(m1, name)
        return plain(rec["value"]) if rec and rec["is_impl"] else None

    info = wb["Product and Testing Info"]
    info.cell(ROW_MANUFACTURER, 2).value = text("Mn")
    info.cell(ROW_PRODUCT, 2).value = text("Md")
    info.cell(ROW_MODEL_NUMBERS, 2).value = text("Md")
    info.cell(ROW_INTERFACE_TYPE, 2).value = "Modbus TCP"
    info.cell(ROW_TCP_IPADDR, 2).value = ipaddr
    info.cell(ROW_TCP_PORT, 2).value = int(port)
    info.cell(ROW_TCP_UNIT_ID, 2).value = int(unit_id)
    wb.save(book_path)


main()
