#!/usr/bin/env python3
# Writes the JSON document of the system benchmark: {"items": [...]} of
# nested records and lists, about SIZE bytes (default 10 MB), keys in the
# field order of json.ksb's classes. usage: gen_json.py OUT [SIZE]
import json
import sys

out = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
items = []
total = 0
i = 0
while total < size:
    item = {
        "id": i,
        "name": "item-%d" % i,
        "score": i * 0.37 + 0.001,
        "ok": i % 2 == 0,
        "tags": ["a", "bb", "tag-%d" % (i % 97)],
        "child": {"x": i * 3, "y": None if i % 5 == 0 else i / 7, "note": "a \"quoted\"\tnote %d\n" % i},
        "rank": None if i % 3 == 0 else i % 1000,
    }
    total += len(json.dumps(item, separators=(",", ":"))) + 1
    items.append(item)
    i += 1
with open(out, "w") as f:
    json.dump({"items": items}, f, separators=(",", ":"))
