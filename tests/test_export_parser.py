"""The Gemini export reader: format detection, the three readers, sessions,
chunks and turns, against hand-worked literals and a plain-Python reference."""
import datetime
import json
import os
import pathlib
import random

import pytest

import gemini_reference as ref
import kelvane_core as kc

DATA = pathlib.Path(__file__).parent / "data"
RESULT_KEYS = ["chunks", "turns", "total_messages", "warnings", "errors", "format", "records_count", "skipped"]


def parse(text):
    raw = kc.parse_gemini(text)
    out = json.loads(raw)
    assert list(out) == RESULT_KEYS
    return out


def read(name):
    return (DATA / name).read_text(encoding="utf-8")


def html_block(body):
    return f'<div class="outer-cell"><div class="content-cell">{body}</div><div class="content-cell"></div></div>'


def html_export(*bodies):
    return "<html><body>" + "".join(html_block(b) for b in bodies) + "</body></html>"


# ---- the fixtures, worked by hand ----------------------------------------------------------------

def test_activity_json_fixture():
    out = parse(read("gemini_my_activity.json"))
    assert out == ref.parse_gemini(read("gemini_my_activity.json"))
    assert (out["format"], out["records_count"], out["skipped"]) == ("gemini-my-activity-json", 23, 1)
    assert out["total_messages"] == 37 and out["warnings"] == [] and out["errors"] == []
    assert [(c["title"], len(c["messages"]), c.get("timestamp")) for c in out["chunks"]] == [
        ("Gemini session", 5, None),                                       # no usable time: sort key 0
        ("Gemini session", 4, "2024-03-10T10:00:00+00:00"),                # 1800 s apart: one session
        ("Gemini session", 4, "2024-03-10T11:00:01+00:00"),                # 1801 s later: a new one
        ("Gemini session", 1, "2024-03-12T13:00:00+00:00"),                # -05:00 offset read into UTC
        ("Gemini session (part 1/2)", 20, "2024-04-01T09:00:00+00:00"),
        ("Gemini session (part 2/2)", 1, "2024-04-01T09:00:00+00:00"),
        ("Gemini session", 2, "2024-04-01T12:00:00.120+00:00"),
    ]
    turns = out["turns"]
    assert [t["user_text"] for t in turns[:3]] == ["first without time", "second without time", "impossible date"]
    assert all("ts_iso" not in t and "ts_unix" not in t for t in turns[:3])
    assert turns[2]["text"] == "impossible date" and turns[2]["assistant_text"] == ""
    assert turns[3] == {"user_text": "What is Rust?", "assistant_text": "Rust is a systems language.",
                        "text": "What is Rust?\nRust is a systems language.", "ts_iso": "2024-03-10T10:00:00+00:00",
                        "ts_unix": 1710064800, "chunk_index": 1, "chunk_msg_start": 0, "chunk_msg_end": 2}
    assert turns[4]["user_text"] == "Follow-up on ownership" and turns[4]["assistant_text"] == "Ownership moves values."
    assert turns[5]["assistant_text"] == "It checks borrows."
    assert turns[6]["user_text"] == "Promptedly kept whole"
    assert (turns[6]["ts_iso"], turns[6]["ts_unix"]) == ("2024-03-10T11:00:01.500+00:00", 1710068401)
    assert turns[7]["user_text"] == "only a question here" and turns[7]["text"] == "only a question here"
    # the 21-message session: the tenth exchange holds messages 20 and 21
    lone, tenth = turns[8], turns[18]
    assert (lone["chunk_index"], lone["chunk_msg_start"], lone["chunk_msg_end"]) == (4, 0, 1)
    assert (tenth["user_text"], tenth["chunk_index"], tenth["chunk_msg_start"], tenth["chunk_msg_end"]) == (
        "question 9", 4, 19, 20)
    assert out["chunks"][5]["messages"] == [{"role": "assistant", "text": "answer 9"}]
    assert (turns[19]["chunk_index"], turns[19]["chunk_msg_start"], turns[19]["chunk_msg_end"]) == (6, 0, 2)
    assert len(turns) == 20


def test_activity_html_fixture():
    text = read("gemini_my_activity.html")
    out = parse(text)
    assert out == ref.parse_gemini(text)
    assert (out["format"], out["records_count"], out["skipped"], out["total_messages"]) == (
        "gemini-takeout-html", 13, 0, 19)
    assert [(c["title"], len(c["messages"]), c.get("timestamp")) for c in out["chunks"]] == [
        ("Gemini session", 9, None),
        ("Gemini session", 4, "2024-03-10T10:00:00+00:00"),
        ("Gemini session", 2, "2024-03-10T11:00:01+00:00"),
        ("Gemini session", 2, "2024-06-21T08:00:00+00:00"),
        ("Gemini session", 2, "2024-07-14T09:15:00+00:00"),  # juillet is July
    ]
    by_user = {t["user_text"]: t for t in out["turns"]}
    assert by_user["What is the capital of France?"]["assistant_text"] == "The capital is Paris."
    # &amp;lt;div&amp;gt; decodes to a real tag, which stripping removes
    assert by_user["Explain  tags & \"quotes\" 'ok'"]["assistant_text"] == "one\ntwo\n\n---\nend here"
    assert by_user["Third question"]["assistant_text"] == "a\n\nbTitle\ntail"
    assert by_user["Just a question with no dateProducts:\n&emsp;Gemini Apps"]["assistant_text"] == ""
    for user in ["Unknown month here", "Impossible day", "Not a leap year", "Midnight overflow"]:
        assert "ts_iso" not in by_user[user] and "ts_unix" not in by_user[user]
    assert by_user["Quand est la fête nationale ?"]["ts_unix"] == 1720948500
    assert "ab" not in by_user and "x" not in by_user
    assert len(out["turns"]) == 10


def test_saved_info_fixture():
    text = read("gemini_saved_info.txt")
    out = parse(text)
    assert out == ref.parse_gemini(text)
    items = ["Lives in Lisbon", "Prefers dark mode", "Works on kelvane", "Has two cats",
             "Speaks Portuguese and English", "1.5 kg of coffee a month", "-nospace item",
             "plain fact without a marker", "Tabbed marker fact"]
    assert out == {"chunks": [{"title": "Gemini saved info (1-9)",
                               "messages": [{"role": "user", "text": t} for t in items]}],
                   "turns": [], "total_messages": 9, "warnings": [], "errors": [],
                   "format": "gemini-saved-info-text", "records_count": 15, "skipped": 0}


def test_result_json_layout():
    raw = kc.parse_gemini('[{"title":"Prompted hi there","time":"2024-01-01T00:00:00Z","description":"yo/ü"}]')
    assert raw == (
        '{"chunks":[{"title":"Gemini session","messages":[{"role":"user","text":"hi there"},'
        '{"role":"assistant","text":"yo/ü"}],"timestamp":"2024-01-01T00:00:00+00:00"}],'
        '"turns":[{"user_text":"hi there","assistant_text":"yo/ü","text":"hi there\\nyo/ü",'
        '"ts_iso":"2024-01-01T00:00:00+00:00","ts_unix":1704067200,"chunk_index":0,"chunk_msg_start":0,'
        '"chunk_msg_end":2}],"total_messages":2,"warnings":[],"errors":[],"format":"gemini-my-activity-json",'
        '"records_count":1,"skipped":0}')


# ---- format detection and empty outcomes ------------------------------------------------------------

@pytest.mark.parametrize("text,fmt,warnings,errors,records", [
    ("[]", "gemini-my-activity-json", ["No Gemini activity records found in the JSON file."], [], 0),
    (" \n\t{\"items\": []}", "gemini-my-activity-json", ["No Gemini activity records found in the JSON file."], [], 0),
    # detection skips any white space, the JSON text itself only JSON's own
    ("\u3000[]", "gemini-my-activity-json", [], ["Failed to parse Gemini MyActivity JSON: "], 0),
    ('{"items": {"title": "x"}, "title": "Prompted hello"}', "gemini-my-activity-json", [], [], 1),
    ('{"foo": 1}', "gemini-my-activity-json", [],
     ['Unrecognized Gemini JSON format. Expected a "My Activity" array of activity records (MyActivity.json).'], 0),
    ("[1, 2", "gemini-my-activity-json", [], ["Failed to parse Gemini MyActivity JSON: "], 0),
    ("{} trailing", "gemini-my-activity-json", [], ["Failed to parse Gemini MyActivity JSON: "], 0),
    ("[" * 100000 + "]" * 100000, "gemini-my-activity-json", [], ["Failed to parse Gemini MyActivity JSON: "], 0),
    ("<html></html>", "gemini-takeout-html", ["No conversation entries found in the HTML file."], [], 0),
    ("junk outer-cell junk", "gemini-takeout-html", ["No conversation entries found in the HTML file."], [], 0),
    ('x<div class="outer-cell">Used Gemini</div>', "gemini-takeout-html",
     ["No conversation entries found in the HTML file."], [], 1),
    ("", "gemini-saved-info-text", ["No saved-info items found in the pasted text."], [], 0),
    ("  \n\t\n", "gemini-saved-info-text", ["No saved-info items found in the pasted text."], [], 0),
    ("Saved info:\nno\n", "gemini-saved-info-text", ["No saved-info items found in the pasted text."], [], 2),
    ("I like <b>tea</b>\n[not json]", "gemini-saved-info-text", [], [], 2),
    ("outer cell, Outer-cell", "gemini-saved-info-text", [], [], 1),
])
def test_detection_and_reports(text, fmt, warnings, errors, records):
    out = parse(text)
    assert out["format"] == fmt and out["warnings"] == warnings and out["records_count"] == records
    assert len(out["errors"]) == len(errors)
    for got, want in zip(out["errors"], errors):
        if want.endswith(": "):
            assert got.startswith(want) and len(got) > len(want)
        else:
            assert got == want
    if errors or warnings:
        assert out["chunks"] == [] and out["turns"] == [] and out["total_messages"] == 0


# ---- JSON records ----------------------------------------------------------------------------------

@pytest.mark.parametrize("record,user,response", [
    ({"title": "Prompted What is 2+2?"}, "What is 2+2?", ""),
    ({"title": "Prompted\u2003\n  spaced"}, "spaced", ""),
    ({"title": "Prompted\x85next line"}, "next line", ""),
    ({"title": "PromptedWhat"}, "PromptedWhat", ""),
    ({"title": "prompted lower case"}, "prompted lower case", ""),
    ({"title": "  Prompted  "}, "Prompted", ""),
    ({"title": "Asked something", "subtitles": [{"name": "a"}, {"name": " b "}]}, "Asked something", "a b"),
    ({"title": "Sub", "subtitles": [{"name": "  "}], "description": " d "}, "Sub", "d"),
    ({"title": "Sub", "subtitles": {"name": "x"}, "description": "desc"}, "Sub", "desc"),
    ({"title": 7, "description": "only an answer"}, "", "only an answer"),
    ({"title": "Prompted é€😀"}, "é€😀", ""),
])
def test_json_record_texts(record, user, response):
    out = parse(json.dumps([record]))
    assert out == ref.parse_gemini(json.dumps([record]))
    assert [(t["user_text"], t["assistant_text"]) for t in out["turns"]] == [(user, response)]


@pytest.mark.parametrize("record,kept,skipped", [
    ({"title": "Prompted hello", "header": "YouTube"}, False, 1),
    ({"title": "Prompted hello", "header": "  "}, True, 0),
    ({"title": "Prompted hello", "header": 3}, True, 0),
    ({"title": "Prompted hello", "header": "GEMINI Apps"}, True, 0),
    ({"title": "Prompted hello", "header": "Bard"}, False, 1),
    ({"title": "ab", "description": "cd"}, False, 0),
    ({"title": "ab", "description": "cde"}, True, 0),
    ({"title": "é€", "description": "😀😀"}, False, 0),
])
def test_json_record_filters(record, kept, skipped):
    out = parse(json.dumps([record, "text", None]))
    assert out["records_count"] == 3 and out["skipped"] == skipped
    assert len(out["turns"]) == (1 if kept else 0)


@pytest.mark.parametrize("time,iso,unix", [
    ("2024-03-10T10:00:00Z", "2024-03-10T10:00:00+00:00", 1710064800),
    (" 2024-03-10t10:00:00z\n", "2024-03-10T10:00:00+00:00", 1710064800),
    ("2024-03-10T12:30:00+02:30", "2024-03-10T10:00:00+00:00", 1710064800),
    ("2024-03-10T00:00:00-23:59", "2024-03-10T23:59:00+00:00", 1710115140),
    ("2024-03-10T10:00:00.000Z", "2024-03-10T10:00:00+00:00", 1710064800),
    ("2024-03-10T10:00:00.1Z", "2024-03-10T10:00:00.100+00:00", 1710064800),
    ("2024-03-10T10:00:00.0001Z", "2024-03-10T10:00:00.000100+00:00", 1710064800),
    ("2024-03-10T10:00:00.123456789Z", "2024-03-10T10:00:00.123456789+00:00", 1710064800),
    ("1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500+00:00", -1),
    # before year 0 the written instant is no longer RFC 3339, so it gives no ts_unix
    ("0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00+00:00", None),
    ("0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00", -62167219200),
    ("2024-03-10T10:00:00.1234567Z", "2024-03-10T10:00:00.123456700+00:00", 1710064800),
    ("2024-02-30T00:00:00Z", None, None),
    ("2024-03-10T10:00:00+05:75", None, None),  # offset minutes stop at 59
    ("２０２４-03-10T10:00:00Z", None, None),  # RFC 3339 digits are ASCII
    ("2024-03-10 10:00:00Z", None, None),
    ("2024-03-10T10:00:00", None, None),
    ("", None, None),
])
def test_json_times(time, iso, unix):
    out = parse(json.dumps([{"title": "Prompted hello", "time": time}]))
    turn = out["turns"][0]
    assert turn.get("ts_iso") == iso and turn.get("ts_unix") == unix
    assert out["chunks"][0].get("timestamp") == iso


# ---- sessions, chunks and turns ----------------------------------------------------------------------

def exchanges(times, with_response=True):
    return json.dumps([{"title": f"Prompted question {i}", "time": t,
                        **({"description": f"answer {i}"} if with_response else {})}
                       for i, t in enumerate(times)])


@pytest.mark.parametrize("gap,sessions", [(1800, 1), (1801, 2), (0, 1), (86400, 2)])
def test_session_gap(gap, sessions):
    later = datetime.datetime.fromtimestamp(1704067200 + gap, datetime.timezone.utc)
    times = ["2024-01-01T00:00:00Z", later.strftime("%Y-%m-%dT%H:%M:%SZ")]
    out = parse(exchanges(times))
    assert len(out["chunks"]) == sessions
    assert out["turns"][1]["chunk_index"] == sessions - 1


@pytest.mark.parametrize("n_messages", [1, 19, 20, 21, 39, 40, 41, 45, 101])
def test_chunk_boundaries(n_messages):
    # user-only exchanges one second apart: one message each
    times = [f"2024-01-01T00:{i // 60:02d}:{i % 60:02d}Z" for i in range(n_messages)]
    out = parse(exchanges(times, with_response=False))
    n = -(-n_messages // 20)
    titles = ["Gemini session"] if n == 1 else [f"Gemini session (part {k}/{n})" for k in range(1, n + 1)]
    assert [c["title"] for c in out["chunks"]] == titles
    assert [len(c["messages"]) for c in out["chunks"]] == [min(20, n_messages - 20 * k) for k in range(n)]
    assert all(c["timestamp"] == "2024-01-01T00:00:00+00:00" for c in out["chunks"])
    assert [(t["chunk_index"], t["chunk_msg_start"], t["chunk_msg_end"]) for t in out["turns"]] == [
        (i // 20, i % 20, i % 20 + 1) for i in range(n_messages)]
    assert out["total_messages"] == n_messages


def test_turn_indices_follow_earlier_sessions():
    # session 1: 23 messages (lone question + 11 exchanges); session 2 starts after two chunks
    recs = [{"title": "Prompted lone", "time": "2024-01-01T00:00:00Z"}]
    recs += [{"title": f"Prompted question {i}", "description": f"answer {i}", "time": f"2024-01-01T00:01:{i:02d}Z"} for i in range(11)]
    recs += [{"title": "Prompted later", "description": "ans", "time": "2024-01-02T00:00:00Z"}]
    out = parse(json.dumps(recs))
    assert out == ref.parse_gemini(json.dumps(recs))
    spans = [(t["chunk_index"], t["chunk_msg_start"], t["chunk_msg_end"]) for t in out["turns"]]
    assert spans[10] == (0, 19, 20) and spans[11] == (1, 1, 3) and spans[12] == (2, 0, 2)
    assert [c["title"] for c in out["chunks"]] == ["Gemini session (part 1/2)", "Gemini session (part 2/2)",
                                                   "Gemini session"]


def test_entries_without_time_come_first_in_input_order():
    recs = [{"title": "Prompted timed", "time": "1970-01-01T00:30:00Z"}, {"title": "Prompted untimed one"},
            {"title": "Prompted early", "time": "1970-01-01T00:00:01Z"}, {"title": "Prompted untimed two"}]
    out = parse(json.dumps(recs))
    assert [t["user_text"] for t in out["turns"]] == ["untimed one", "untimed two", "early", "timed"]
    # 0 and 1 are one second apart, 1 and 1800 less than the gap: one session
    assert [c["title"] for c in out["chunks"]] == ["Gemini session"]
    assert "timestamp" not in out["chunks"][0]


# ---- HTML -----------------------------------------------------------------------------------------

MONTH_TABLE = {
    1: ["jan", "gen"], 2: ["feb", "fev", "fév"], 3: ["mar", "mär"], 4: ["apr", "abr", "avr"],
    5: ["may", "mai", "mag"], 6: ["jun", "giu", "jui"], 7: ["jul", "lug"], 8: ["aug", "ago", "aou", "aoû"],
    9: ["sep", "set"], 10: ["oct", "okt", "ott", "out"], 11: ["nov"], 12: ["dec", "dez", "dic", "déc"],
}
MONTH_CASES = [(key, month) for month, keys in MONTH_TABLE.items() for key in keys] + [
    ("juillet", 7), ("Juillet", 7), ("JUILLET", 7), ("juil", 7), ("juin", 6), ("Juin", 6), ("juiz", 6),
    ("January", 1), ("Gennaio", 1), ("Février", 2), ("März", 3), ("août", 8), ("Dezember", 12),
    ("Décembre", 12), ("AUG", 8), ("foo", None), ("ja", None),
]


@pytest.mark.parametrize("name,month", MONTH_CASES)
def test_month_table(name, month):
    text = html_export(f"Prompted When?<br>5 {name} 2024, 07:08:09 PST<br>Answer")
    out = parse(text)
    turn = out["turns"][0]
    if month is None:
        assert "ts_iso" not in turn
    else:
        assert turn["ts_iso"] == f"2024-{month:02d}-05T07:08:09+00:00"
    assert out == ref.parse_gemini(text)


@pytest.mark.parametrize("stamp,iso", [
    ("29 Feb 2024, 23:59:59 UTC", "2024-02-29T23:59:59+00:00"),
    ("1 Jan 0000, 00:00:00 UTC", "0000-01-01T00:00:00+00:00"),
    ("31 Dec 9999, 23:59:59 UTC", "9999-12-31T23:59:59+00:00"),
    ("9\u00a0Mar\u20032024,\u300010:00:00\u2028GMT", "2024-03-09T10:00:00+00:00"),
    ("٥ Mar ٢٠٢٤, ١٠:٠٠:٠٠ UTC", "2024-03-05T10:00:00+00:00"),
    # digits of two-, three- and four-byte forms (NKo, Devanagari, fullwidth,
    # mathematical)
    ("߇ Mar २०२४, １０:００:００ UTC", "2024-03-07T10:00:00+00:00"),
    ("۸ Mar 𝟐𝟎𝟐𝟒, 10:00:00 UTC", "2024-03-08T10:00:00+00:00"),
    ("29 Feb 2023, 10:00:00 UTC", None),
    ("0 Mar 2024, 10:00:00 UTC", None),
    ("32 Mar 2024, 10:00:00 UTC", None),
    ("10 Mar 2024, 10:60:00 UTC", None),
    ("10 Mar 2024, 10:00:60 UTC", None),
    ("10 Mar 2024, 24:00:00 UTC", None),
])
def test_html_timestamps(stamp, iso):
    out = parse(html_export(f"Prompted When?<br>{stamp}<br>Answer"))
    turn = out["turns"][0]
    assert (turn["user_text"], turn["assistant_text"], turn.get("ts_iso")) == ("When?", "Answer", iso)


@pytest.mark.parametrize("body,user,response", [
    # &amp; is decoded before &lt; and &gt;: the doubly escaped tag is removed
    ("Prompted a &amp;lt;b&amp;gt;bold&amp;lt;/b&amp;gt; word<br>1 Jan 2024, 00:00:00 UTC<br>x&amp;amp;y",
     "a bold word", "x&amp;y"),
    ("Prompted &lt;i&gt;tag&lt;/i&gt; &#39;q&#39; &quot;d&quot;&nbsp;e<br>1 Jan 2024, 00:00:00 UTC<br>ok!",
     "tag 'q' \"d\" e", "ok!"),
    ("Prompted q1?<br>1 Jan 2024, 00:00:00 UTC <Br/>\n<p>para one</p><P>para two</P><h1>H</H1>x<hr/>y",
     "q1?", "para one\npara two\nH\nx\n---\ny"),
    ("Prompted q2?<br>1 Jan 2024, 00:00:00 UTC\n<br >  resp</div>\n  <div class=\"content-cell\">caption</div>",
     "q2?", "resp"),
    ("Prompted q3?<br>1 Jan 2024, 00:00:00 UTC text<br>more", "q3?", "text\nmore"),
    ("Prompted q4?<br>1 Jan 2024, 00:00:00 UTC<br>a\n\n\n\n\nb<br><br><br>c", "q4?", "a\n\nb\n\nc"),
    ("Prompted q5? 1 < 2 and 3 > 2<br>1 Jan 2024, 00:00:00 UTC<br>unclosed <b tag", "q5? 1  2", "unclosed <b tag"),
    ("Prompted  question five words<br>no date", "question five words\nno date", ""),
    ("Prompted\u3000wide space<br>1 Jan 2024, 00:00:00 UTC<br>r", "wide space", "r"),
])
def test_html_block_texts(body, user, response):
    text = html_export(body)
    out = parse(text)
    assert [(t["user_text"], t["assistant_text"]) for t in out["turns"]] == [(user, response)]
    assert out == ref.parse_gemini(text)


@pytest.mark.parametrize("body", [
    "Prompted\n<br>1 Jan 2024, 00:00:00 UTC<br>ok",   # both texts shorter than 3 characters
    "Prompted ab",
    "prompted lower-case marker<br>1 Jan 2024, 00:00:00 UTC<br>ignored",
    "PromptedX no white space",
    "Nothing here",
])
def test_html_blocks_dropped(body):
    out = parse(html_export(body))
    assert out["turns"] == [] and out["records_count"] == 1
    assert out["warnings"] == ["No conversation entries found in the HTML file."]


def test_html_marker_is_exact_and_blocks_split_at_it():
    text = ("<html>" + '<DIV class="outer-cell">Prompted upper-case marker is text of the block before</DIV>'
            + '<div class="outer-cell">Prompted first block<br>1 Jan 2024, 00:00:00 UTC<br>one</div>'
            + '<div class="outer-cell">Prompted second block<br>1 Jan 2024, 00:10:00 UTC<br>two</div>')
    out = parse(text)
    assert out["records_count"] == 2
    assert [(t["user_text"], t["assistant_text"]) for t in out["turns"]] == [
        ("first block", "one"), ("second block", "two")]


# ---- saved info --------------------------------------------------------------------------------------

@pytest.mark.parametrize("line,item", [
    ("2) A fact", "A fact"),
    ("12. Another fact", "Another fact"),
    ("3.\u00a0nbsp fact", "nbsp fact"),
    ("- dash fact", "dash fact"),
    ("* star fact", "star fact"),
    ("• bullet fact", "bullet fact"),
    ("-  - nested dash", "- nested dash"),
    ("1.5 kg", "1.5 kg"),
    ("a) lettered", "a) lettered"),
    ("-dash", "-dash"),
    ("2)x", "2)x"),
    ("- ab", None),
    ("Things Gemini knows:", None),
    ("THINGS GEMINI KNOWS", None),
    ("Personal context :::", None),
    ("Saved info: more", "Saved info: more"),
])
def test_saved_info_lines(line, item):
    out = parse("plain first line\n" + line + "\n")
    items = [m["text"] for c in out["chunks"] for m in c["messages"]]
    assert items == ["plain first line"] + ([item] if item is not None else [])
    assert out["records_count"] == 2


def test_saved_info_chunks_of_twenty():
    text = "\n".join(f"- fact number {i}" for i in range(1, 46))
    out = parse(text)
    assert [c["title"] for c in out["chunks"]] == [
        "Gemini saved info (1-20)", "Gemini saved info (21-40)", "Gemini saved info (41-45)"]
    assert [len(c["messages"]) for c in out["chunks"]] == [20, 20, 5]
    assert all("timestamp" not in c for c in out["chunks"])
    assert out["chunks"][2]["messages"][-1] == {"role": "user", "text": "fact number 45"}
    assert out["total_messages"] == 45 and out["turns"] == [] and out["records_count"] == 45


# ---- bad input never raises and stays linear -----------------------------------------------------------

@pytest.mark.parametrize("text", [
    "<" * 2_000_000,
    "<div class=\"outer-cell\">Prompted " + "<" * 2_000_000 + "</div>",
    "<div class=\"outer-cell\">Prompted " + "1 " + " " * 2_000_000 + "x",
    "<div class=\"outer-cell\">Prompted " + "1 " * 1_000_000,
    "<div class=\"outer-cell\">Prompted 1 " + "a" * 3_000_000 + " 2024, 00:00:00 ",
    "<div class=\"outer-cell\">Prompted q<br>1 Jan 2024, 00:00:00 UTC" + "<br" + " " * 2_000_000,
    "<div class=\"outer-cell\">Prompted " + "\n" * 2_000_000 + "x",
    "<div class=\"outer-cell\">Prompted x " + "</div> " * 500_000,
    "<div class=\"outer-cell\">" * 300_000,
    "x" * 10_000_000,
    "[" + '{"title":"Prompted ' + "a" * 10_000_000 + '"}]',
    "<p>unbalanced <b>tags <i>everywhere</p> <div class=\"outer-cell\">Prompted never closed <a href=\"",
])
def test_bad_input_never_raises(text):
    out = parse(text)
    assert out["format"] in ("gemini-my-activity-json", "gemini-takeout-html", "gemini-saved-info-text")


# A long run of letters after a number (a pasted sequence) is no month name,
# and must not hide the real timestamp after it: ASCII, two-, three- and
# four-byte letters (the last, U+1D49C, is a letter outside the BMP).
@pytest.mark.parametrize("letters", ["ACGT", "\u00e9", "\u3042", "\U0001d49c"])
def test_a_long_run_of_letters_hides_no_timestamp(letters):
    question = "Align sequence 1 " + letters * (400_000 // len(letters)) + " please"
    turn = parse(html_export(f"Prompted {question}<br>3 Mar 2024, 10:00:00 UTC<br>Here is the alignment."))["turns"][0]
    assert turn["user_text"] == question
    assert turn["assistant_text"] == "Here is the alignment."
    assert turn["ts_iso"] == "2024-03-03T10:00:00+00:00"


@pytest.mark.parametrize("blocks", [
    ("Prompted a<b <c <d >e<br>1 Jan 2024, 00:00:00 UTC<br>x <y <z", "Prompted <<<>>>abc<"),
    # markup nested in markup: what one replacement leaves, the next pattern
    # must see as the reference does
    ("Prompted q<<br>/p>w<br>1 Jan 2024, 00:00:00 UTC<br>a<<br>/p>b<<hr>hr>c<</p>h1>d<<BR>r>e<</li>br>f<h<br>r>",
     "Prompted x<<p>/p><<h2>r><b<hr>r>y<br>2 Jan 2024, 00:00:00 UTC<br><<</p>/p>/p>z<"),
])
def test_pathological_html_agrees_with_the_reference(blocks):
    text = html_export(*blocks)
    assert parse(text) == ref.parse_gemini(text)


# ---- seeded differential runs against the plain-Python reader ---------------------------------------

HTML_TOKENS = [
    '<div class="outer-cell">', "Prompted ", "Prompted\u00a0", "Prompted", "<br>", "<BR />", "<br", "</p>", "<P>",
    "</li>", "</h3>", "<hr>", "<hr/>", "<", ">", "&amp;", "&lt;", "&gt;", "&amp;lt;", "&quot;", "&#39;", "&nbsp;",
    "\n", "\n\n\n", " ", "\u3000", "\x85", "12 Mar 2024, 10:00:00 UTC", "5 juillet 2023, 23:59:59 CEST",
    "31 Feb 2024, 10:00:00 UTC", "1 Jan 2024, 00:00:00", "</div>", '<div class="content-cell',
    '</div> <div class="content-cell">', "word", "é", "😀", "2", "Jan", "x", "- ", "* ", "1. ", "Saved info:",
    "outer-cell",
]


@pytest.mark.parametrize("seed", range(6))
def test_random_token_soup_matches_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(150):
        text = "".join(rng.choice(HTML_TOKENS) for _ in range(rng.randrange(1, 60)))
        if rng.random() < 0.3:
            text = "<html>" + text
        assert parse(text) == ref.parse_gemini(text), text


JSON_FIELDS = {
    "title": ["Prompted hello there", "Prompted\u2003x", "Promptedfoo", "ab", "", " Prompted  spaced ", "Asked",
              "é€😀", 5],
    "time": ["2024-01-01T00:00:00Z", "2024-01-01T00:30:00Z", "2024-01-01T00:30:01Z", "2024-01-01T01:00:02+01:00",
             "2024-01-01T00:00:00.5Z", "bad", "", 7, "2024-02-30T00:00:00Z", "1969-12-31T23:59:59.999Z"],
    "header": ["Gemini Apps", "YouTube", " ", "", 3, "GEMINI"],
    "description": ["an answer", " d ", "", 3],
    "subtitles": [[], [{"name": "ans wer"}, {"name": " "}], [{"name": 1}, "s", {"x": 1}], {"name": "not a list"}],
}


@pytest.mark.parametrize("seed", range(6))
def test_random_activity_records_match_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(100):
        records = []
        for _ in range(rng.randrange(0, 40)):
            if rng.random() < 0.1:
                records.append(rng.choice([1, "s", None, []]))
                continue
            records.append({k: rng.choice(v) for k, v in JSON_FIELDS.items() if rng.random() < 0.7})
        text = json.dumps(records)
        assert parse(text) == ref.parse_gemini(text), text


def deep(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("text", [
    # records with brackets, commas and escaped quotes in their strings
    '[{"title": "Prompted a ]}, {\\"x\\": [", "time": "2024-01-01T00:00:00Z"},'
    ' {"title": "Prompted b\\\\", "description": "c:\\\\\\"]"}]',
    ' \n[\n {"title": "Prompted spaced"} \r\n,\t{"title": "Prompted out"}\n]\n',
    # a big integer, which the reader widens
    '[{"title": "Prompted big", "n": 123456789012345678901234567890}]',
    # repeated members count by their last value, as json.loads reads them
    '[{"header": "Gemini Apps", "title": "Prompted first", "time": "2024-01-01T00:00:00Z", "title": "Prompted'
    ' second", "description": "one", "time": "2024-03-01T00:00:00Z", "description": "two", "header": "Other"},'
    ' {"title": "Prompted third", "subtitles": [{"name": "x", "name": "y"}], "subtitles": "none"}]',
])
def test_records_read_one_at_a_time_match_the_reference(text):
    assert parse(text) == ref.parse_gemini(text)


@pytest.mark.skipif(bool(os.environ.get("KC_SANITIZED")), reason="half a gigabyte; the count is no sanitizer matter")
def test_records_are_counted_beyond_the_readers_array_size():
    # An "items" export is read whole; the reader's own array size stops at
    # 2^24 - 1, so the records are counted one by one.
    n = (1 << 24) + 1
    out = parse('{"items": [' + "0," * (n - 1) + "0]}")
    assert out["records_count"] == n and out["errors"] == []


@pytest.mark.parametrize("depth", [998, 999, 1000, 1001, 1021])
def test_deeply_nested_records_are_read_on_either_side_of_the_per_record_limit(depth):
    # Beyond the depth read a record at a time the export is read whole,
    # within the reader's own limit. (The plain-Python reference cannot
    # nest this deep; the same records with a flat member stand in.)
    records = '[{{"title": "Prompted deep", "x": {}}}, {{"title": "Prompted next"}}]'
    assert parse(records.format(deep(depth))) == ref.parse_gemini(records.format("0"))


@pytest.mark.parametrize("text", [
    '[{"header": "YouTube", "title": "x"}, {"title": "Prompted fine"}, {"title": "Prompted broken" "x"}]',
    '[{"title": "Prompted fine"}, {"title": "Prompted fine"},]',
    '[{"title": "Prompted fine"} {"title": "Prompted fine"}]',
    '[{"title": "Prompted fine"}, {"title": "Prompted \x01 raw control"}]',
    '[{"title": "Prompted fine"}, {"title": "Prompted deep", "x": ' + deep(1030) + '}]',
    '[{"title": "Prompted fine"}] trailing',
    '[{"title": "Prompted fine"}, tru]',
])
def test_a_bad_record_fails_the_whole_export(text):
    # Reading record by record must not keep the records before a fault.
    out = parse(text)
    assert out["errors"] and out["errors"][0].startswith("Failed to parse Gemini MyActivity JSON: ")
    assert out["chunks"] == [] and out["turns"] == [] and out["records_count"] == 0 and out["skipped"] == 0


# ---- the result text, written straight into a str of each width ------------------------------------

def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


STR_WIDTHS = [
    ("ascii", "plain words"),
    ("latin-1", "café naïve ÿ"),
    ("bmp", "€ – 漢字 café"),
    # two-byte characters beyond Latin-1, up to U+07FF
    ("bmp-two-byte", "Ω мир עברית ߀ é ǅ"),
    ("astral", "emoji 😀 𝄞 漢 é"),
]


@pytest.mark.parametrize("size", [40, 200_000])  # the larger one spans many pieces of the writer
@pytest.mark.parametrize("width, sample", STR_WIDTHS)
def test_result_text_is_exact_for_every_str_width(width, sample, size):
    # Quotes, a reverse solidus and control characters must be escaped
    # inside long texts too.
    body = (sample + ' "q" \\ \t\x01\x1f line\nend ') * (size // 40 + 1)
    records = [
        {"header": "Gemini Apps", "title": "Prompted " + body, "time": "2024-01-01T00:00:00Z",
         "description": "answer " + sample},
        {"title": "Prompted plain question", "description": "plain", "time": "2024-01-01T00:10:00Z"},
    ]
    html = html_export(f"Prompted {body}<br>1 Jan 2024, 00:00:00 UTC<br><p>{sample}</p><p>two</p>",
                       "Prompted plain<br>1 Jan 2024, 00:10:00 UTC<br>plain")
    # The export itself in each str width as well: an ASCII str (JSON
    # escapes), and one as wide as the sample.
    for text in (json.dumps(records), json.dumps(records, ensure_ascii=False), html):
        raw = kc.parse_gemini(text)
        expected = dumps(ref.parse_gemini(text))
        assert raw == expected
        # A str of the narrowest width that holds it, as Python makes them.
        assert raw.isascii() == expected.isascii()
        assert max(map(ord, raw)) == max(map(ord, expected))


@pytest.mark.parametrize("order", ["oldest first", "newest first", "shuffled"])
@pytest.mark.parametrize("form", ["json", "html"])
def test_large_result_freed_while_written_stays_exact(form, order):
    # Megabytes of records, their texts freed a block at a time as the
    # turns quoting them are written (in time order, whatever the export's
    # order): lone questions make turns straddle chunk boundaries, sessions
    # of every length end chunks early, and a few answers are long enough
    # to be stored apart from the rest.
    rng = random.Random(7)
    words = "tea café rust lisbon €uro deadline 😀 garden \"q\" line\nend".split(" ")
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    records, blocks, t = [], [], 0
    for i in range(3000):
        t += rng.choice([1, 60, 1800, 1801, 7200])
        when = start + datetime.timedelta(seconds=t)
        question = f"question {i} " + " ".join(rng.choice(words) for _ in range(rng.randrange(1, 120)))
        answer = "" if rng.random() < 0.2 else f"answer {i} " + " ".join(rng.choice(words) for _ in range(150))
        if i % 500 == 7:
            answer = f"long answer {i} " + "abé " * rng.randrange(4000, 20000)
        records.append({"header": "Gemini Apps", "title": "Prompted " + question,
                        "time": when.strftime("%Y-%m-%dT%H:%M:%SZ"), **({"description": answer} if answer else {})})
        stamp = when.strftime("%d %b %Y, %H:%M:%S UTC").lstrip("0")
        blocks.append(f"Prompted {question}<br>{stamp}<br><p>{answer}</p>")
    if order == "newest first":
        records.reverse()
        blocks.reverse()
    elif order == "shuffled":
        permutation = list(range(len(records)))
        rng.shuffle(permutation)
        records = [records[k] for k in permutation]
        blocks = [blocks[k] for k in permutation]
    text = json.dumps(records, ensure_ascii=False) if form == "json" else html_export(*blocks)
    expected = ref.parse_gemini(text)
    assert len(expected["chunks"]) > 300 and len(expected["turns"]) == 3000
    assert kc.parse_gemini(text) == dumps(expected)


def test_ascii_only_result_and_empty_input():
    for text in ("", "[]", "Saved info:\n- likes tea\n- 2) walks daily"):
        raw = kc.parse_gemini(text)
        assert raw == dumps(ref.parse_gemini(text)) and raw.isascii()


def test_lone_surrogate_in_the_input_raises_like_any_str_argument():
    with pytest.raises(UnicodeEncodeError):
        kc.parse_gemini('[{"title": "Prompted \ud800 question"}]')
    with pytest.raises(TypeError):
        kc.parse_gemini(b"[]")


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 15, 16, 17, 31, 64, 100])
def test_non_ascii_input_of_every_length_reads_whole(n):
    # A non-ASCII str is re-encoded for the reader; every length and
    # position of its wide characters must come through unchanged.
    for wide in ("é", "€", "😀"):
        for at in sorted({0, n // 2, n}):
            text = "a" * at + wide + "b" * (n - at) + "\n" + wide * n
            raw = kc.parse_gemini(text)
            assert raw == dumps(ref.parse_gemini(text))


def test_result_is_exact_for_short_texts_with_a_wide_or_escaped_character_anywhere():
    # Texts of every short length with one wide or escaped character at
    # each position: their lengths in characters size the result str.
    records = []
    for special in ("é", "€", "😀", '"', "\\", "\x01"):
        for n in range(1, 36):
            for at in range(n):
                text = "x" * at + special + "y" * (n - 1 - at)
                records.append({"header": "Gemini Apps", "title": "Prompted " + text, "description": text + "z"})
    for export in (json.dumps(records), json.dumps(records, ensure_ascii=False)):
        assert kc.parse_gemini(export) == dumps(ref.parse_gemini(export))
