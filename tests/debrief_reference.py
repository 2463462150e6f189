"""The debrief answer rules written out in plain Python: an independent
oracle for the tests, the conformance vectors and the baseline of the
benchmark."""

import json_reference as strict_json
from text_reference import WHITE_SPACE


def strip_fences(answer):
    """The model-answer rule: trim, then drop an opening fence line and a
    closing fence. Without a newline a fenced answer stays as it is (and is
    no JSON)."""
    text = answer.strip(WHITE_SPACE)
    if len(text.encode()) > 2 and text.startswith("```"):
        if "\n" in text:
            text = text[text.index("\n") + 1:]
            if len(text.encode()) >= 3 and text.endswith("```"):
                text = text[:-3].rstrip(WHITE_SPACE)
    return text


def parse_debrief(answer, loads=strict_json.loads):
    """The items of a debrief answer. `loads` reads the JSON: the strict
    reader for the tests; the benchmark passes json.loads, as a host written
    in Python would (the two differ only on what is not JSON)."""
    try:
        value = loads(strip_fences(answer))
    except ValueError:
        return []
    if not isinstance(value, list):
        return []
    out = []
    for element in value:
        if not isinstance(element, dict) or not isinstance(element.get("text"), str):
            continue
        body = element["text"].strip(WHITE_SPACE)
        if len(body.encode()) < 5:
            continue
        body = body.encode()[:512].decode("utf-8", "ignore")
        imp = element.get("importance")
        if isinstance(imp, int) and not isinstance(imp, bool) and imp >= 0:
            if imp <= 5:
                continue
            imp = min(imp, 10)
        else:
            imp = 7
        out.append({"text": body, "type": "summary" if element.get("type") == "summary" else "context",
                    "importance": imp})
        if len(out) == 5:
            break
    return out
