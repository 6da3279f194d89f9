#!/usr/bin/python3
"""Turns the IEEE 2030.5 resource catalogue (markdown tables of classes, bases and member
descriptors) into the C++ descriptor table compiled into ieee2030_5_model.

Usage: gen_ieee2030_5_catalogue.py CATALOGUE.md [OUTPUT.cpp]
The output defaults to ieee2030_5/model/gen/catalogue_table.cpp beside this script's repository.
Only the tables that define classes are read; classes are written bases first.
"""
import os
import re
import sys

OCCURS = re.compile(r"\s(\d+)\.\.(\d+|unbounded)\s*$")
TOKEN = re.compile(r"`([^`]+)`(\*)?|([A-Za-z_][\w:]*)(\*)?|(,)")

# The two link bases are given in prose, not in a table.
LINK_BASES = [
    ("Link", "Base", [], [("href", "xs:anyURI", "required", None)]),
    ("ListLink", "Link", [], [("all", "UInt32", "optional", None)]),
]


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def unquote(cell):
    m = re.fullmatch(r"`([^`]+)`\*?", cell.strip())
    return m.group(1) if m else cell.strip()


def parse_elements(text, default_occurs=None):
    """'`a` T 0..1; `b`, `c`: `U`* 1..unbounded; `X`* 0..1' -> [(name, type, min, max, complex)]"""
    text = text.strip()
    if text == "none" or text.startswith("none ("):
        return []
    out = []
    for item in text.split(";"):
        item = item.strip().rstrip(".")
        if not item:
            continue
        m = OCCURS.search(" " + item)
        if m:
            lo, hi = m.group(1), m.group(2)
            body = (" " + item)[: m.start()]
        elif default_occurs:
            lo, hi = default_occurs
            body = item
        else:
            raise ValueError("no occurrence in element item: %r" % item)
        toks = []
        for t in TOKEN.finditer(body.replace(":", " : ").replace("xs : ", "xs:")):
            if t.group(5):
                continue
            name = t.group(1) or t.group(3)
            toks.append((name, bool(t.group(2) or t.group(4))))
        toks = [t for t in toks if t[0] != ":"]
        if len(toks) == 1:
            name, star = toks[0]
            if not star:
                raise ValueError("element without type: %r" % item)
            out.append((name, name, lo, hi, True))
            continue
        typ, star = toks[-1]
        for name, _ in toks[:-1]:
            out.append((name, typ, lo, hi, star))
    return out


def parse_attributes(text):
    """'`pollRate` UInt32, optional, default "900"' -> [(name, type, use, default)]"""
    text = text.strip()
    if text in ("none", "no", ""):
        return []
    if text == "yes":
        return [("pollRate", "UInt32", "optional", "900")]
    out = []
    for item in text.split(";"):
        item = item.strip()
        if not item:
            continue
        words = re.findall(r'"[^"]*"|`[^`]+`|[\w:]+', item)
        words = [w.strip('`"') for w in words]
        name, typ = words[0], words[1]
        use = "required" if "required" in words else "optional"
        default = None
        if "default" in words:
            default = words[words.index("default") + 1]
        out.append((name, typ, use, default))
    return out


def read_tables(lines):
    """Yields (header cells, [row cells]) for every markdown table."""
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            head = cells(lines[i])
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            yield head, rows
        else:
            i += 1


def catalogue(lines):
    classes = {}  # name -> (base, elements, attributes)
    simple = {}  # name -> primitive
    order = []

    def add(name, base, elems, attrs):
        entry = (base, elems, attrs)
        if name in classes:
            if classes[name] != entry:
                raise ValueError("class %s defined twice differently" % name)
            return
        classes[name] = entry
        order.append(name)

    for name, base, elems, attrs in LINK_BASES:
        add(name, base, elems, attrs)
    for head, rows in read_tables(lines):
        h = [c.lower() for c in head]
        for r in rows:
            name = unquote(r[0])
            if h[:2] == ["class", "primitive (base class)"]:
                simple[name] = unquote(r[1])
            elif h == ["class", "points to", "member of"]:
                add(name, "ListLink" if name.endswith("ListLink") else "Link", [], [])
            elif h[:4] == ["class", "base", "own elements, in order", "own attributes"]:
                add(name, unquote(r[1]), parse_elements(r[2]), parse_attributes(r[3]))
            elif h == ["class", "base", "own elements in order"]:
                add(name, unquote(r[1]), parse_elements(r[2]), [])
            elif h[:3] in (["list class", "base", "item element and class"],
                           ["class", "base", "item element"]):
                item = re.match(r"`?([A-Za-z_]\w*)", r[2].strip()).group(1)
                attrs = parse_attributes(r[3].replace("`pollRate`:", "`pollRate`"))
                add(name, unquote(r[1]), [(item, item, "0", "unbounded", True)], attrs)
            elif h[:2] == ["class", "elements in order"]:
                add(name, "Base", parse_elements(r[1], ("1", "1")), [])
            elif h[:2] == ["class", "type of `value`"]:
                add(name, "Base", [("dateTime", "TimeType", "1", "1", False),
                                   ("value", unquote(r[1]), "1", "1", False)], [])
    # Bases before the classes derived from them.
    done, result = {"Base"}, []
    pending = list(order)
    while pending:
        rest = [n for n in pending if classes[n][0] not in done]
        progressed = [n for n in pending if classes[n][0] in done]
        if not progressed:
            raise ValueError("unresolved bases: %s" % rest)
        for n in progressed:
            done.add(n)
            result.append(n)
        pending = rest
    return classes, result, simple


def c_str(s):
    return "nullptr" if s is None else '"%s"' % s


def write_cpp(classes, order, simple):
    out = ["// generated by tools/gen_ieee2030_5_catalogue.py; do not edit",
           "// The IEEE 2030.5 resource classes: base, own element and attribute descriptors.",
           '#include "ieee2030_5/model/detail/catalogue_table.hpp"', "",
           "namespace ieee2030_5::detail {", "namespace {", ""]
    for n in order:
        base, elems, attrs = classes[n]
        if elems:
            out.append("constexpr ElementDesc elements_%s[] = {" % n)
            for e in elems:
                out.append('    {"%s", "%s", "%s", "%s", %s},'
                           % (e[0], e[1], e[2], e[3], "true" if e[4] else "false"))
            out.append("};")
        if attrs:
            out.append("constexpr AttributeDesc attributes_%s[] = {" % n)
            for a in attrs:
                out.append('    {"%s", "%s", "%s", %s},' % (a[0], a[2], a[1], c_str(a[3])))
            out.append("};")
    out += ["", "}  // namespace", "", "const ClassDesc catalogue_classes[] = {"]
    for n in order:
        base, elems, attrs = classes[n]
        e = ("elements_%s, %d" % (n, len(elems))) if elems else "nullptr, 0"
        a = ("attributes_%s, %d" % (n, len(attrs))) if attrs else "nullptr, 0"
        out.append('    {"%s", "%s", %s, %s},' % (n, base, e, a))
    out += ["};", "const std::size_t catalogue_class_count = %d;" % len(order), "",
            "const SimpleTypeDesc catalogue_simple_types[] = {"]
    for n in sorted(simple):
        out.append('    {"%s", "%s"},' % (n, simple[n]))
    out += ["};", "const std::size_t catalogue_simple_type_count = %d;" % len(simple), "",
            "}  // namespace ieee2030_5::detail", ""]
    return "\n".join(out)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    # Only the catalogue's own sections define classes.
    start = next(i for i, l in enumerate(lines) if re.match(r"# .*Resource catalogue", l))
    end = next(i for i, l in enumerate(lines) if i > start and re.match(r"# .*LFDI", l))
    classes, order, simple = catalogue(lines[start:end])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    dest = argv[2] if len(argv) > 2 else os.path.join(
        root, "ieee2030_5", "model", "gen", "catalogue_table.cpp")
    with open(dest, "w", encoding="utf-8") as f:
        f.write(write_cpp(classes, order, simple))
    print("%d classes, %d simple types -> %s" % (len(order), len(simple), dest))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
