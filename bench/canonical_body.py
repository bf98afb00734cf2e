#!/usr/bin/env python3
"""Writes a JSON body of about SIZE bytes (default 1 MiB) to stdout: an object
of records with unsorted keys, nested objects and arrays, long strings with
escapes and non-ASCII text, and numbers of every form, laid out with white
space as a service's client might send it. The same seed gives the same body."""
import json
import random
import sys

size = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 20
rng = random.Random(20250601)
words = ["alpha", "beta", "gamma", "delta", "report", "mailbox", "邮件", "认证", "émile", "naïve", "<b>", "&amp;"]


def text(n):
    parts = []
    while sum(len(p) + 1 for p in parts) < n:
        w = rng.choice(words)
        r = rng.random()
        if r < 0.05:
            w += "\n"
        elif r < 0.08:
            w = '"' + w + '"'
        elif r < 0.10:
            w += "\\path\t"
        elif r < 0.11:
            w += "\u2028\x01"
        parts.append(w)
    return " ".join(parts)


def number():
    r = rng.random()
    if r < 0.4:
        return rng.randint(-10**6, 10**12)
    if r < 0.7:
        return round(rng.uniform(-1000, 1000), rng.randint(0, 6))
    return float("%de%d" % (rng.randint(1, 99), rng.randint(-30, 30)))


def record(i):
    rec = {
        "zeta_id": "%032x" % rng.getrandbits(128),
        "display": text(rng.randint(40, 2000)),
        "count": number(),
        "measurements": [number() for _ in range(rng.randint(1, 12))],
        "flags": {"saved": rng.random() < 0.5, "revoked": None, "tags": [rng.choice(words) for _ in range(3)]},
        "alpha_index": i,
        "nested": {"m": {"k": [text(30), number(), {"y": 1, "x": [True, False]}]}},
    }
    keys = list(rec)
    rng.shuffle(keys)
    return {k: rec[k] for k in keys}


items = []
total = 0
while total < size:
    r = record(len(items))
    s = json.dumps(r, ensure_ascii=rng.random() < 0.3, indent=1)
    items.append(s)
    total += len(s.encode()) + 2
sys.stdout.write('{"records": [\n' + ",\n".join(items) + '\n], "body_version": 1.50, "a": "<x>"}\n')
