#!/usr/bin/python3
"""Reads each golden session document with Python's json module, keeping the members in
the order the file gives them, and writes it out again compactly by hand. The result
must be the file itself: the file is JSON, and its member order is the one read."""
import json
import re
import sys


def dump(value):
    if isinstance(value, Obj):
        return "{" + ",".join(dump_string(k) + ":" + dump(v) for k, v in value.pairs) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dump(v) for v in value) + "]"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, int):
        return str(value)
    return dump_string(value)


def dump_string(text):
    # The writer escapes control characters as \u00XX with capital hex digits.
    out = json.dumps(text, ensure_ascii=False)
    return re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + m.group(1).upper(), out)


class Obj:
    def __init__(self, pairs):
        self.pairs = pairs


def main(paths):
    failed = 0
    for path in paths:
        with open(path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")
        value = json.loads(text, object_pairs_hook=Obj)
        again = dump(value)
        if again != text:
            failed += 1
            print("MISMATCH %s\n  file:   %s\n  python: %s" % (path, text, again))
        else:
            print("ok %s" % path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
