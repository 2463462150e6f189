"""The model path: the template digest of 1,000 claims and the debrief
answer parser, against pure-Python baselines doing the same work in the
same run."""
import json
import os
import random
import sys
from functools import partial

import kelvane_core as kc
from _common import paired_median_ns, report, report_targets

# The plain-Python digest written for the tests is the baseline here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import digest_reference as ref  # noqa: E402
from debrief_reference import parse_debrief  # noqa: E402

NOW = 1_714_564_800


def python_parse_debrief(answer):
    return parse_debrief(answer, loads=json.loads)


def python_template_digest(claims_json, now):
    d = ref.template_digest(json.loads(claims_json), now)
    return json.dumps(d, ensure_ascii=False, separators=(",", ":"))


def claims_fixture(n, seed=1):
    rng = random.Random(seed)
    words = "tea rust lisbon project deadline garden team python coffee move bike guitar".split()
    projects = ["Kelvane", "Atlas", "Home Lab", "garden plan", "Thesis", "kelvane"]
    claims = []
    for k in range(n):
        c = {"t": " ".join(rng.choice(words) for _ in range(12)), "c": rng.choice(list(ref.CATEGORY_NAMES)),
             "cf": round(rng.random(), 2), "i": rng.randint(1, 10), "sa": "agent"}
        if rng.random() < 0.9:
            c["ea"] = f"2024-{rng.randint(1, 4):02d}-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:00:00Z"
        c["e"] = [{"n": rng.choice(projects), "tp": rng.choice(["project", "person", "tool"])}
                  for _ in range(rng.randint(0, 3))]
        claims.append(c)
    return json.dumps(claims)


def main():
    claims_json = claims_fixture(1000)
    ours = kc.build_template_digest(claims_json, NOW)
    assert json.loads(ours) == json.loads(python_template_digest(claims_json, NOW)), "reference and module disagree"

    answer = "```json\n" + json.dumps([
        {"text": "Worked through the migration of the Atlas service to PostgreSQL 16 and settled on logical "
                 "replication for the cut-over.", "type": "summary", "importance": 8},
        {"text": "The team still has to decide how to back-fill the audit tables; revisit next week.",
         "type": "context", "importance": 7},
        {"text": "Tried pg_dump first; it was too slow for the 2 TB database.", "type": "context"},
        {"text": "Relates to last month's discussion of the storage budget.", "type": "context", "importance": 6},
        {"text": "Agreed to keep the old cluster read-only for thirty days.", "type": "summary", "importance": 9},
    ], indent=2) + "\n```"
    assert kc.parse_debrief_response(answer) == python_parse_debrief(answer), "reference and module disagree"

    # Each target's two sides are sampled in turn, as bare calls (see paired_median_ns).
    digest = paired_median_ns(partial(kc.build_template_digest, claims_json, NOW),
                              partial(python_template_digest, claims_json, NOW), repeat=9)
    debrief = paired_median_ns(partial(kc.parse_debrief_response, answer), partial(python_parse_debrief, answer))
    rows = [
        ("build_template_digest, 1,000 claims", digest[0], "plain Python (json + loops)", digest[1]),
        ("parse_debrief_response, 5 fenced items", debrief[0], "plain Python (json + loops)", debrief[1]),
    ]
    report("Model path (digest, debrief)", rows)
    report_targets(rows, {"build_template_digest, 1,000 claims": 10, "parse_debrief_response, 5 fenced items": 10})


if __name__ == "__main__":
    main()
