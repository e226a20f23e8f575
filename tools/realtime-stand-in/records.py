"""The stand-in's record of what it received and sent: one JSON object per line in
D/log.jsonl, flushed per line. Worker processes hand their records to the front, which
is the only writer."""

import hashlib
import json
import sys
import time


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class Records:
    def __init__(self, t0, path=None, sink=None, worker=None):
        self.t0 = t0
        self.worker = worker
        self.sink = sink
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, kind, **fields):
        rec = {"t": round(time.time() - self.t0, 3), "kind": kind}
        if self.worker is not None:
            rec["worker"] = self.worker
        rec.update(fields)
        self.write_record(rec)

    def write_record(self, rec):
        if self.sink is not None:
            self.sink(rec)
            return
        if self.file is None:
            return
        try:
            self.file.write(dumps(rec) + "\n")
            self.file.flush()
        except (OSError, ValueError) as e:
            print("stand-in: cannot write the log: %s" % e, file=sys.stderr)

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None


def key_label(key):
    """How an API key appears in records. Scenario keys are not secrets and are shown as
    they are; any other key only by its length and a digest prefix, so a test can still
    compare keys without the key reaching the log."""
    if key.startswith("standin:"):
        return key
    return "<key of %d characters, sha256 %s>" % (len(key), hashlib.sha256(key.encode()).hexdigest()[:12])


def header_for_record(name, value):
    if name.lower() == "authorization":
        scheme, _, key = value.partition(" ")
        if scheme == "Bearer":
            return "Bearer " + key_label(key)
        return "<%d characters>" % len(value)
    return value
