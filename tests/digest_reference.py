"""A plain-Python reference of the knowledge digest, written from its rules
and independent of the module: the oracle of the digest tests and of the
digest conformance vectors, and the baseline of the digest benchmark."""
from text_reference import WHITE_SPACE, normalize_entity_name
from time_reference import rfc3339_seconds, utc_text

CATEGORY_NAMES = {"fact": "fact", "pref": "preference", "dec": "decision", "epi": "episodic", "goal": "goal",
                  "ctx": "context", "sum": "summary", "rule": "rule", "ent": "entity", "dig": "digest"}


def format_age(ts, now):
    t = rfc3339_seconds(ts)
    if t is None:
        return "unknown"
    d = now - t
    days = d // 86400
    if d < 86400:
        return "today"
    if d < 172800:
        return "yesterday"
    if d < 2592000:
        return f"{days} days ago"
    if d < 31536000:
        return "1 month ago" if 30 <= days <= 59 else f"{d // 2592000} months ago"
    return "1 year ago" if 365 <= days <= 729 else f"{d // 31536000} years ago"


def compiled_at(now):
    if not -62167219200 <= now <= 253402300799:
        now = 0
    return utc_text(now)


def digest_claim(c, now):
    return {"text": c["t"], "category": c["c"], "confidence": float(c["cf"]), "age": format_age(c.get("ea"), now)}


def entity_count_unique(claims):
    return len({normalize_entity_name(e["n"]) for c in claims for e in c.get("e", [])})


def collect_projects(claims):
    found = {}  # normalised -> [display, count]; dicts keep insertion order
    for c in claims:
        for e in c.get("e", []):
            if e["tp"] != "project":
                continue
            key = normalize_entity_name(e["n"])
            if not key:
                continue
            if key in found:
                found[key][1] += 1
            else:
                found[key] = [e["n"], 1]
    ranked = sorted(found.items(), key=lambda kv: (-kv[1][1], kv[0].encode()))
    return [display for _, (display, _) in ranked[:10]]


def finish_text(text):
    text = text.rstrip(WHITE_SPACE)
    return text.encode()[:2000].decode("utf-8", "ignore")


def frame(claims, now):
    times = [t for t in (rfc3339_seconds(c.get("ea")) for c in claims) if t is not None]
    return {
        "version": max([0] + times),
        "compiled_at": compiled_at(now),
        "fact_count": len(claims),
        "entity_count": entity_count_unique(claims),
        "contradiction_count": 0,
        "identity": "",
        "top_claims": [],
        "recent_decisions": [],
        "active_projects": [],
        "active_contradictions": 0,
        "prompt_text": "",
    }


def template_digest(claims, now):
    d = frame(claims, now)
    if not claims:
        d["prompt_text"] = "No memories stored yet. I'll learn about you as we chat."
        return d
    scores = []
    for c in claims:
        t = rfc3339_seconds(c.get("ea"))
        a = 10000.0 if t is None else max(0.0, (now - t) / 86400.0)
        scores.append(c["i"] * 1 / (1 + a / 30))
    order = sorted(range(len(claims)), key=lambda p: -scores[p])  # stable
    top = [claims[p] for p in order[:10]]
    decisions = [(p, rfc3339_seconds(c.get("ea"))) for p, c in enumerate(claims) if c["c"] == "dec"]
    decisions.sort(key=lambda pt: -(pt[1] if pt[1] is not None else -(1 << 63)))
    recent = [claims[p] for p, _ in decisions[:3]]
    projects = collect_projects(claims)

    text = ""
    if top:
        text += "Known facts about you:\n" + "".join(f"{k}. {c['t']}\n" for k, c in enumerate(top, 1))
    if recent:
        text += ("\n" if text else "") + "Recent decisions:\n" + "".join(f"- {c['t']}\n" for c in recent)
    if projects:
        text += ("\n" if text else "") + "Active projects: " + ", ".join(projects) + "\n"
    d.update(top_claims=[digest_claim(c, now) for c in top], recent_decisions=[digest_claim(c, now) for c in recent],
             active_projects=projects, prompt_text=finish_text(text))
    return d


def assembled_digest(parsed, claims, now):
    d = frame(claims, now)
    top = [claims[i - 1] for i in parsed["top_claim_indices"]]
    recent = [claims[i - 1] for i in parsed["recent_decision_indices"]]
    names = parsed["active_project_names"]
    text = parsed["identity"].strip(WHITE_SPACE)
    if top:
        text += "\n\nKey facts:\n" + "".join(f"- {c['t']}\n" for c in top)
    if recent:
        text += "\nRecent decisions:\n" + "".join(f"- {c['t']}\n" for c in recent)
    if names:
        text += "\nActive projects: " + ", ".join(names) + "\n"
    d.update(identity=parsed["identity"], top_claims=[digest_claim(c, now) for c in top],
             recent_decisions=[digest_claim(c, now) for c in recent], active_projects=list(names),
             prompt_text=finish_text(text))
    return d


def prompt_line(position, claim, now):
    return (f"[{position}] ({CATEGORY_NAMES[claim['c']]}, conf {claim['cf']:.2f}, "
            f"{format_age(claim.get('ea'), now)}) {claim['t']}\n")
