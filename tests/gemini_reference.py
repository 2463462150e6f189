"""A plain-Python reader of Gemini exports (json and re), written from the
rules independently of the module: the oracle of the export-parser tests and
vectors and the baseline of its benchmark.

Limits of the oracle: Python's re has no \\p{L}, so letters are [^\\W\\d_]
(which also admits the few numeric characters outside Nd)."""
import re

import json_reference as strict_json
from text_reference import WHITE_SPACE
from text_reference import ws_trim as trim
from time_reference import date_time_text, days_from_civil, days_in_month, rfc3339_parts

WS = "[" + re.escape(WHITE_SPACE) + "]"
LETTER = r"[^\W\d_]"

PROMPTED_RE = re.compile("Prompted" + WS)
TS_RE = re.compile(rf"(\d{{1,2}}){WS}+({LETTER}{{3,}}){WS}+(\d{{4}}),{WS}+(\d{{2}}):(\d{{2}}):(\d{{2}}){WS}+{LETTER}+")
BR_LEAD_RE = re.compile(rf"^{WS}*<br{WS}*/?>{WS}*", re.I)
END_RESP_RE = re.compile(rf'</div>{WS}*<div class="content-cell', re.S)
BR_RE = re.compile(rf"<br{WS}*/?>", re.I)
BLOCK_END_RE = re.compile(r"</(p|li|h[1-6])>", re.I)
HR_RE = re.compile(rf"<hr{WS}*/?>", re.I)
TAG_RE = re.compile(r"<[^>]+>")
MULTINEWLINE_RE = re.compile(r"\n{3,}")

MONTHS = {
    "jan": 1, "gen": 1, "feb": 2, "fev": 2, "fév": 2, "mar": 3, "mär": 3, "apr": 4, "abr": 4, "avr": 4,
    "may": 5, "mai": 5, "mag": 5, "jun": 6, "giu": 6, "jui": 6, "jul": 7, "lug": 7, "aug": 8, "ago": 8,
    "aou": 8, "aoû": 8, "sep": 9, "set": 9, "oct": 10, "okt": 10, "ott": 10, "out": 10, "nov": 11,
    "dec": 12, "dez": 12, "dic": 12, "déc": 12,
}
def month_of(name):
    lower = name.lower()
    if len(lower) < 3:
        return None
    month = MONTHS.get(lower[:3])
    if lower[:4] == "juil":  # juillet is July, juin stays June
        return 7
    return month


def iso_utc(seconds, fraction=""):
    """The instant in UTC with +00:00, the fraction (its first nine digits)
    written with the fewest of 0, 3, 6 or 9 digits that hold it; a year
    outside 0000 to 9999 as date_time_text writes it."""
    text = date_time_text(seconds)
    nanos = (fraction + "000000000")[:9].rstrip("0")
    if nanos:
        text += "." + nanos.ljust(3 if len(nanos) <= 3 else 6 if len(nanos) <= 6 else 9, "0")
    return text + "+00:00"


def parse_time(text):
    """The (ts_iso, Unix seconds) of an RFC 3339 text, or None."""
    parts = rfc3339_parts(text)
    return (iso_utc(*parts), parts[0]) if parts else None


def decode_entities(s):
    for a, b in (("&#39;", "'"), ("&quot;", '"'), ("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&nbsp;", " ")):
        s = s.replace(a, b)
    return s


def strip_html(s):
    s = BR_RE.sub("\n", s)
    s = BLOCK_END_RE.sub("\n", s)
    s = HR_RE.sub("\n---\n", s)
    s = TAG_RE.sub("", s)
    s = MULTINEWLINE_RE.sub("\n\n", s)
    return trim(s)


def result(fmt):
    return {"chunks": [], "turns": [], "total_messages": 0, "warnings": [], "errors": [], "format": fmt,
            "records_count": 0, "skipped": 0}


def entries_to_chunks(entries, out):
    """entries: (user, response, ts_iso or None, ts_unix), sorted."""
    sessions, current, prev = [], [], None
    for e in entries:
        if current and e[3] - prev >= 1801:
            sessions.append(current)
            current = []
        current.append(e)
        prev = e[3]
    if current:
        sessions.append(current)
    for session in sessions:
        messages, turns, base = [], [], len(out["chunks"])
        for user, resp, ts_iso, instant in session:
            s = len(messages)
            if user:
                messages.append({"role": "user", "text": user})
            if resp:
                messages.append({"role": "assistant", "text": resp})
            added = len(messages) - s
            if not added:
                continue
            turn = {"user_text": user, "assistant_text": resp, "text": f"{user}\n{resp}" if user and resp else user or resp}
            if ts_iso is not None:
                turn["ts_iso"] = ts_iso
                if ts_iso[0] not in "+-":  # a year outside 0000 to 9999 (written signed) does not read back
                    turn["ts_unix"] = instant
            turn.update(chunk_index=base + s // 20, chunk_msg_start=s % 20, chunk_msg_end=min(s % 20 + added, 20))
            turns.append(turn)
        if not messages:
            continue
        n = -(-len(messages) // 20)
        for k in range(n):
            chunk = {"title": "Gemini session" if n == 1 else f"Gemini session (part {k + 1}/{n})",
                     "messages": messages[20 * k: 20 * k + 20]}
            if session[0][2] is not None:
                chunk["timestamp"] = session[0][2]
            out["chunks"].append(chunk)
        out["turns"].extend(turns)
        out["total_messages"] += len(messages)


def parse_json(text):
    out = result("gemini-my-activity-json")
    try:
        value = strict_json.loads(text)
    except (ValueError, RecursionError) as err:
        out["errors"].append(f"Failed to parse Gemini MyActivity JSON: {err}")
        return out
    if isinstance(value, list):
        records = value
    elif isinstance(value, dict) and isinstance(value.get("items"), list):
        records = value["items"]
    elif isinstance(value, dict) and "title" in value:
        records = [value]
    else:
        out["errors"].append('Unrecognized Gemini JSON format. Expected a "My Activity" array of activity '
                             "records (MyActivity.json).")
        return out
    out["records_count"] = len(records)
    entries = []
    for r in records:
        if not isinstance(r, dict):
            continue
        header = r.get("header")
        header = trim(header) if isinstance(header, str) else ""
        if header and "gemini" not in header.lower():
            out["skipped"] += 1
            continue
        title = r.get("title")
        title = trim(title) if isinstance(title, str) else ""
        if title.startswith("Prompted") and len(title) > 8 and title[8] in WHITE_SPACE:
            user = title[8:].lstrip(WHITE_SPACE)
        else:
            user = title
        response = ""
        subs = r.get("subtitles")
        if isinstance(subs, list):
            names = [trim(s["name"]) for s in subs if isinstance(s, dict) and isinstance(s.get("name"), str)]
            response = trim(" ".join(n for n in names if n))
        if not response:
            desc = r.get("description")
            response = trim(desc) if isinstance(desc, str) else ""
        if len(user) < 3 and len(response) < 3:
            continue
        t = r.get("time")
        stamp = parse_time(trim(t)) if isinstance(t, str) else None
        entries.append((user, response, *stamp) if stamp else (user, response, None, 0))
    if not entries:
        out["warnings"].append("No Gemini activity records found in the JSON file.")
        return out
    entries.sort(key=lambda e: e[3])
    entries_to_chunks(entries, out)
    return out


def html_time(m):
    """The Unix seconds of a timestamp match (its zone name ignored), or None."""
    month = month_of(m.group(2))
    day, year, hh, mm, ss = (int(m.group(i)) for i in (1, 3, 4, 5, 6))
    if month is None or not 1 <= day <= days_in_month(year, month) or hh > 23 or mm > 59 or ss > 59:
        return None
    return days_from_civil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss


def parse_html(text):
    out = result("gemini-takeout-html")
    marker = '<div class="outer-cell'
    starts = [m.start() for m in re.finditer(re.escape(marker), text)]
    out["records_count"] = len(starts)
    entries = []
    for i, start in enumerate(starts):
        block = text[start: starts[i + 1] if i + 1 < len(starts) else len(text)]
        p = PROMPTED_RE.search(block)
        if not p:
            continue
        rest = block[p.end():]
        m = TS_RE.search(rest)
        if not m:
            user = strip_html(decode_entities(rest))
            if len(user) >= 3:
                entries.append((user, "", None, 0))
            continue
        after = rest[m.end():]
        lead = BR_LEAD_RE.match(after)
        if lead:
            after = after[lead.end():]
        end = END_RESP_RE.search(after)
        if end:
            after = after[:end.start()]
        user = strip_html(decode_entities(rest[:m.start()]))
        resp = strip_html(decode_entities(after))
        if len(user) < 3 and len(resp) < 3:
            continue
        seconds = html_time(m)
        entries.append((user, resp, iso_utc(seconds), seconds) if seconds is not None else (user, resp, None, 0))
    if not entries:
        out["warnings"].append("No conversation entries found in the HTML file.")
        return out
    entries.sort(key=lambda e: e[3])
    entries_to_chunks(entries, out)
    return out


HEADINGS = {"saved info", "personal context", "gemini saved info", "things gemini knows"}
MARKER_RE = re.compile(rf"(?:[-*•]|[0-9]+[.)]){WS}+")


def parse_saved_info(text):
    out = result("gemini-saved-info-text")
    items = []
    for line in text.split("\n"):
        line = trim(line)
        if not line:
            continue
        out["records_count"] += 1
        if trim(line.rstrip(":")).lower() in HEADINGS:
            continue
        m = MARKER_RE.match(line)
        item = line[m.end():] if m else line
        if len(item) >= 3:
            items.append(item)
    if not items:
        out["warnings"].append("No saved-info items found in the pasted text.")
        return out
    for k in range(0, len(items), 20):
        part = items[k: k + 20]
        out["chunks"].append({"title": f"Gemini saved info ({k + 1}-{k + len(part)})",
                              "messages": [{"role": "user", "text": t} for t in part]})
    out["total_messages"] = len(items)
    return out


def parse_gemini(text):
    lead = trim(text)
    if lead[:1] == "<":
        return parse_html(text)
    if lead[:1] in ("[", "{"):
        return parse_json(text)
    if "outer-cell" in text:
        return parse_html(text)
    return parse_saved_info(text)
