"""Smart-import rules written out in plain Python, independent of the
module: the conversation summaries and the text pieces of the profile and
triage prompts (summary entries, the profile text). The oracle of the
smart-import tests and vectors."""
from text_reference import ws_trim

PROFILE_KEYS = ["identity", "themes", "projects", "stack", "decisions", "interests", "skip_patterns"]
LIST_KEYS = PROFILE_KEYS[1:]


def truncate(text, limit):
    """Trimmed text, cut back to a character boundary at `limit` bytes with "..." after a cut."""
    t = ws_trim(text)
    b = t.encode()
    if len(b) <= limit:
        return t
    end = limit
    while (b[end] & 0xC0) == 0x80:
        end -= 1
    return b[:end].decode() + "..."


def summarize(chunk):
    msgs = chunk["messages"]
    first = next((m["content"] for m in msgs if m["role"] == "user"), None)
    return {"index": chunk["index"], "title": chunk["title"] if chunk.get("title") is not None else "Untitled",
            "first_message": truncate(first, 300) if first is not None else "",
            "last_message": truncate(msgs[-1]["content"], 300) if msgs else "", "message_count": len(msgs),
            "timestamp": chunk.get("timestamp")}


def batch_entry(s):
    """A summary as listed in the profile batch prompt."""
    ts = f" ({s['timestamp']})" if s.get("timestamp") is not None else ""
    return (f"{s['index'] + 1}. \"{s['title']}\"{ts}  [{s['message_count']} messages]\n"
            f"   First: \"{s['first_message']}\"\n   Last:  \"{s['last_message']}\"\n\n")


def triage_entry(s):
    """A summary as listed in the triage prompt."""
    ts = f" | {s['timestamp']}" if s.get("timestamp") is not None else ""
    return (f"{s['index'] + 1}. Title: \"{s['title']}\"{ts}  [{s['message_count']} msgs]\n"
            f"   First: \"{s['first_message']}\"\n   Last:  \"{s['last_message']}\"\n")


def format_profile(p):
    """The profile text of the triage and enriched extraction prompts (absent and empty parts left out)."""
    lines = []
    if p.get("identity"):
        lines.append(f"Identity: {p['identity']}")
    for key, label in (("themes", "Recurring themes"), ("projects", "Active projects"), ("stack", "Technical stack")):
        if p.get(key):
            lines.append(f"{label}: {', '.join(p[key])}")
    if p.get("decisions"):
        lines.append("Key decisions:\n" + "\n".join(f"  - {d}" for d in p["decisions"]))
    if p.get("interests"):
        lines.append(f"Interests: {', '.join(p['interests'])}")
    if p.get("skip_patterns"):
        lines.append(f"Skip patterns (generic Q&A): {', '.join(p['skip_patterns'])}")
    return "\n".join(lines) if lines else "No profile information available."
