"""Checks tarnwick --status output against docs/status-formats.md.

check_status.py json DOC REPORT      the JSON report has exactly the documented
                                     fields, types and values
check_status.py prometheus DOC TEXT  a node_exporter-style reader parses the
                                     text; the metrics and labels are the
                                     documented ones
Prints what it read (one JSON object) on success; exits 1 with the reasons.
"""
import json
import re
import sys

errors = []


def tables(doc):
    """Each '### heading' or '## heading' with the rows of the table below it."""
    found, heading, rows = {}, None, None
    for line in doc.splitlines():
        m = re.match(r"#+ (.*)", line)
        if m:
            heading, rows = m.group(1).strip(), None
            continue
        if line.startswith("|") and heading is not None:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if rows is None:
                rows = found.setdefault(heading, [])
                continue  # the header row
            if set("".join(cells)) <= set("-: "):
                continue  # the rule under the header
            rows.append(cells)
    return found


def ticked(text):
    return re.findall(r"`([^`]+)`", text)


TYPES = {
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "flags": lambda v: isinstance(v, dict),
    "list of entry": lambda v: isinstance(v, list),
    "list of item": lambda v: isinstance(v, list),
}


def type_ok(kind, value):
    if kind.endswith(" or null"):
        return value is None or type_ok(kind[: -len(" or null")], value)
    return TYPES[kind](value)


def check_object(where, obj, rows):
    fields = {ticked(r[0])[0]: r[1] for r in rows}
    if set(obj) != set(fields):
        errors.append("%s: fields %s, documented %s" % (where, sorted(obj), sorted(fields)))
    for name, kind in fields.items():
        if name in obj and not type_ok(kind, obj[name]):
            errors.append("%s.%s: %r is not %s" % (where, name, obj[name], kind))


def check_json(doc, text):
    t = tables(doc)
    report = json.loads(text)
    check_object("report", report, t["Top level"])
    item_rows = t["Item"]
    allowed = {ticked(r[0])[0]: set(ticked(r[2])) for r in item_rows if ticked(r[0])[0] in
               ("kind", "folder", "state", "holder")}
    items = []
    for n, entry in enumerate(report.get("entries", [])):
        check_object("entries[%d]" % n, entry, t["Entry"])
        items += [("entries[%d]" % n, i) for i in entry.get("items", [])]
    check_object("flags", report.get("flags", {}), t["Flags"])
    items += [("flags", i) for i in report.get("flags", {}).get("items", [])]
    for where, item in items:
        check_object(where + " item", item, item_rows)
        for field, values in allowed.items():
            if item.get(field) is not None and item[field] not in values:
                errors.append("%s: %s %r is not one of %s" % (where, field, item[field], sorted(values)))
        if item.get("stuck") != (item.get("clears") is not None):
            errors.append("%s: %s is stuck=%r with clears %r" % (where, item.get("path"), item.get("stuck"),
                                                                  item.get("clears")))
    stuck = sum(1 for _, i in items if i.get("stuck"))
    if report.get("stuck") != stuck:
        errors.append("stuck %r, items stuck %d" % (report.get("stuck"), stuck))
    return report


SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$")
LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')


def unescape(v):
    return re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), v)


def parse_labels(text, line):
    labels, at = {}, 0
    while at < len(text):
        m = LABEL.match(text, at)
        if not m:
            errors.append("bad labels: " + line)
            return labels
        if m.group(1) in labels:
            errors.append("label twice: " + line)
        labels[m.group(1)] = unescape(m.group(2))
        at = m.end()
    return labels


def check_prometheus(doc, text):
    """Reads the text as node_exporter's textfile collector would."""
    if not text.endswith("\n"):
        errors.append("the text does not end with a line end")
    families, order, seen, current = {}, [], set(), None
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            name = parts[2]
            fam = families.setdefault(name, {"help": None, "type": None, "samples": []})
            if fam["samples"]:
                errors.append("HELP or TYPE after the samples of " + name)
            fam["help" if parts[1] == "HELP" else "type"] = parts[3] if len(parts) > 3 else ""
            if name not in order:
                order.append(name)
            current = name
            continue
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            errors.append("not a sample: " + line)
            continue
        name, labels = m.group(1), parse_labels(m.group(3) or "", line)
        try:
            value = float(m.group(4))
        except ValueError:
            errors.append("bad value: " + line)
            continue
        if name != current:
            errors.append("sample of %s outside its family's block" % name)
        key = (name, tuple(sorted(labels.items())))
        if key in seen:
            errors.append("series twice: " + line)
        seen.add(key)
        families.setdefault(name, {"help": None, "type": None, "samples": []})["samples"].append((labels, value))
    documented = {ticked(r[0])[0]: set(ticked(r[1])) for r in tables(doc)["Prometheus text (`--format=prometheus`)"]}
    for name, fam in families.items():
        if name not in documented:
            errors.append("undocumented metric " + name)
            continue
        if fam["type"] != "gauge" or not fam["help"]:
            errors.append("%s: TYPE %r, HELP %r" % (name, fam["type"], fam["help"]))
        for labels, _ in fam["samples"]:
            if set(labels) != documented[name]:
                errors.append("%s: labels %s, documented %s" % (name, sorted(labels), sorted(documented[name])))
    return {n: [[l, v] for l, v in f["samples"]] for n, f in families.items()}


def main():
    mode, doc_path, text_path = sys.argv[1:4]
    doc = open(doc_path, encoding="utf-8").read()
    text = open(text_path, encoding="utf-8").read()
    try:
        read = check_json(doc, text) if mode == "json" else check_prometheus(doc, text)
    except (ValueError, KeyError) as e:
        errors.append("%s: %s" % (type(e).__name__, e))
    if errors:
        print("\n".join(errors))
        sys.exit(1)
    print(json.dumps(read))


main()
