"""The reference host in examples/ runs every path end to end; its answers
and the files it keeps are checked here."""
import json
import math
import os
import re
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

import pytest

import kelvane_core as kc
from kg_reference import DEFAULT_WEIGHTS, apply_feedback, components, cosine, entity_id

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
EXPORTS = SCRIPT.parent / "data"


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """One run of the host: (its standard output, its data folder)."""
    db = tmp_path_factory.mktemp("indexer") / "facts.sqlite"
    data = tmp_path_factory.mktemp("host-data")
    env = dict(os.environ)
    if env.get("KC_SANITIZED") and "detect_leaks=1" in env.get("ASAN_OPTIONS", ""):
        # Under the leak run the host's own exit would report the
        # interpreter's end-of-life allocations and fail; the module's leaks
        # are checked in-process by the rest of the suite.
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    done = subprocess.run([sys.executable, str(SCRIPT), "--db", str(db), "--data", str(data)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout, data


@pytest.fixture(scope="module")
def output(demo):
    return demo[0]


def section(output, title):
    """The lines of one "== title" section of the host's output."""
    text = output.split(f"== {title}\n", 1)[1]
    return text.split("\n== ", 1)[0].splitlines()


def answers(lines):
    """question -> (route, [answer texts], [notes])"""
    found, current = {}, None
    for line in lines:
        m = re.match(r"Q: (.*?)  \[(.*)\]$", line)
        if m:
            current = m.group(1)
            found[current] = (m.group(2), [], [])
        elif current and line.startswith("    "):
            found[current][2].append(line.strip())
        elif current and line.startswith("   "):
            found[current][1].append(line.split("  ", 2)[-1])
        elif not line.strip():
            current = None
    return found


def test_store_path(output):
    assert "signing account: 0x9858effd232b4033e47d90003d41ec34ecaeda94" in output
    assert "recovered signer: 0x9858effd232b4033e47d90003d41ec34ecaeda94 matches the account: yes" in output
    assert "indexed and active: True" in output
    assert re.search(r"deleted with a tombstone: [0-9a-f-]{36} still active: False", output)
    assert len(re.findall(r"^fact [0-9a-f]{8}-[0-9a-f]{4}-7", output, re.M)) == 6


@pytest.mark.parametrize(
    "question,route,top",
    [
        ("What coffee does the user drink?", "blind search", "dark roast coffee"),
        ("Where does the user live?", "blind search", "lives in Lisbon"),
        ("Any food allergies?", "blind search + 1 reformulation(s)", "allergic to peanuts"),
        ("Tell me something I should remember", "broadened fallback", None),
    ],
)
def test_search_answers(output, question, route, top):
    got_route, texts, _ = answers(section(output, "search path"))[question]
    assert got_route == route
    assert texts, "no memories recalled"
    if top:
        assert top in texts[0]
    assert not any("Porto" in t for t in texts)  # the deleted fact never comes back


def test_recall_block(output):
    block = output.split("== recall block for the agent's prompt", 1)[1].splitlines()[1:]
    assert block[0] == "## Relevant memories from Kelvane"
    assert re.fullmatch(r"The current date is \d{4}-\d\d-\d\d\. Each memory is tagged .*precisely\.", block[1])
    assert re.fullmatch(r"- \[user\] \(\d{4}-\d\d-\d\d\) The user prefers dark roast coffee.*", block[2])


STORED = {  # the host's facts, the Porto one deleted: (source, text)
    ("user", "The user prefers dark roast coffee, brewed black every morning."),
    ("user", "The user lives in Lisbon and works remotely for a design studio."),
    ("user-inferred", "The user's daughter Ana plays the cello in a youth orchestra."),
    ("user", "The user is allergic to peanuts and avoids satay."),
    ("assistant", "The user runs ten kilometres along the river every Saturday."),
}


def test_store_path_confirms_through_the_indexer(output):
    lines = section(output, "store path")
    assert "fact messages indexed: 6" in lines
    assert any(re.fullmatch(r"indexed and active: True  \(6 confirmation queries, block 1\)", l) for l in lines)


def test_damaged_answer_is_reported_and_the_host_carries_on(output):
    found = answers(section(output, "a damaged indexer answer"))
    route, texts, notes = found["What coffee does the user drink?"]
    assert route == "broadened fallback"
    assert "dark roast coffee" in texts[0]
    assert any(n.startswith("indexer answer refused: failed to parse search response: missing field `encryptedBlob`")
               for n in notes)


def test_export_returns_every_active_fact_once(output):
    lines = section(output, "export")
    assert lines[0] == "active facts exported: 5 in 3 page(s) of up to 2"
    exported = [re.fullmatch(r"   \[(.*?)\] (.*)", l).groups() for l in lines[1:] if l.strip()]
    assert len(exported) == 5 and set(exported) == STORED


@pytest.fixture
def host(monkeypatch):
    monkeypatch.syspath_prepend(str(SCRIPT.parent))
    import quickstart

    return quickstart


@pytest.mark.parametrize(
    "query,old,new",
    [
        ("get_broadened_search_query", "orderBy: timestamp", "orderBy: time"),
        ("get_search_query", "fact_: { isActive: true }", "fact_: { active: true }"),
        ("get_export_query", "skip: $skip", "offset: $skip"),
        ("confirm_indexed_query", "blockNumber", "block"),
    ],
)
def test_a_query_the_indexer_refuses_fails_the_run(host, monkeypatch, capsys, query, old, new):
    text = getattr(host.kc, query)()
    assert old in text
    monkeypatch.setattr(host.kc, query, lambda: text.replace(old, new))
    assert host.main([]) == 1
    assert "the indexer did not accept a query:" in capsys.readouterr().err


@pytest.mark.parametrize(
    "answer,refusal",
    [
        ('{"data": {"fact": null}, "nope": 1', "confirm_indexed: response is not valid JSON"),
        ('{"nope": 1}', "confirm_indexed: response did not match either {data:{fact}} or {fact} shape"),
        ('{"data": {}}', "confirm_indexed: wrapped response missing `fact` field under `data`"),
    ],
)
def test_refused_confirmation_stops_polling(host, answer, refusal):
    vault = host.Vault(host.Indexer(), host.HashedBagOfWords())
    vault.ask = lambda text, variables: answer
    confirmed, polls, block, refused = vault.wait_until_indexed("some-id", poll_ms=60_000, timeout_ms=120_000)
    assert (confirmed, polls, block) == (False, 1, None)  # no minute-long wait for an answer that cannot change
    assert refused.startswith("indexer answer refused: " + refusal)


def test_polling_goes_on_until_the_fact_is_indexed(host):
    vault = host.Vault(host.Indexer(), host.HashedBagOfWords())
    answers = iter(['{"fact": null}', '{"fact": {"id": "x", "isActive": false, "blockNumber": "7"}}',
                    '{"fact": {"id": "x", "isActive": true, "blockNumber": "7"}}'])
    vault.ask = lambda text, variables: next(answers)
    assert vault.wait_until_indexed("x", poll_ms=0, timeout_ms=600_000) == (True, 3, "7", None)


def test_unindexed_fact_gives_up_at_the_timeout(host):
    vault = host.Vault(host.Indexer(), host.HashedBagOfWords())
    confirmed, polls, block, refused = vault.wait_until_indexed("never-stored", poll_ms=0, timeout_ms=0)
    assert not confirmed and polls >= 1 and block is None and refused is None


# ---- knowledge path ----------------------------------------------------------------------------------

AGENT = "quickstart-agent"
OLD_ATLAS = {"t": "The user's Atlas project stores its data in PostgreSQL.", "c": "fact", "cf": 0.9, "i": 7,
             "sa": AGENT, "ea": "2025-03-02T09:00:00Z",
             "e": [{"n": "Atlas", "tp": "project"}, {"n": "PostgreSQL", "tp": "tool"}]}
NEW_ATLAS = "The user moved the Atlas project from PostgreSQL to SQLite."
PEANUTS_STORED = "The user is allergic to peanuts and avoids satay."
PEANUTS_NEW = "The user is severely allergic to peanuts and avoids satay."


def utc(unix):
    return datetime.fromtimestamp(unix, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def new_atlas_claim(extracted_at):
    """The claim the host should make of the extraction answer's Atlas fact."""
    return {"t": NEW_ATLAS, "c": "fact", "cf": 0.95, "i": 8, "sa": AGENT, "ea": utc(extracted_at),
            "e": [{"n": "Atlas", "tp": "project"}, {"n": "SQLite", "tp": "tool"}, {"n": "PostgreSQL", "tp": "tool"}]}


def jsonl(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def weights_line(w):
    return "  ".join(f"{k} {w[k]:.4f}" for k in ("confidence", "corroboration", "recency", "validation"))


def test_newer_claim_supersedes_the_older_one(demo, host):
    output, data = demo
    entry, later = jsonl(data / "decisions.jsonl")
    ts = entry["ts"]
    assert (entry["action"], entry["reason"], entry["mode"]) == ("supersede_existing", "new_wins", "active")
    assert entry["entity_id"] == entity_id("Atlas")
    assert json.loads(entry["loser_claim_json"]) == OLD_ATLAS
    embed = host.HashedBagOfWords()
    similarity = cosine(embed(NEW_ATLAS), embed(OLD_ATLAS["t"]))
    assert 0.3 <= similarity < 0.85  # inside the default window
    assert entry["similarity"] == pytest.approx(similarity, abs=1e-9)
    assert entry["winner_components"] == pytest.approx(components(new_atlas_claim(ts), ts, DEFAULT_WEIGHTS))
    assert entry["loser_components"] == pytest.approx(components(OLD_ATLAS, ts, DEFAULT_WEIGHTS))
    assert entry["winner_score"] - entry["loser_score"] >= kc.tie_zone_score_tolerance()

    lines = section(output, "knowledge path")
    assert f"    superseded: {entry['existing_claim_id']} deleted with a tombstone, still active: False" in lines
    assert f"    stored as {entry['new_claim_id']}" in lines
    assert "decision log: 1 line(s) in decisions.jsonl" in lines

    # Once the user pins the old claim back, the same move cannot supersede it again.
    restored = re.search(r"restored and pinned as ([0-9a-f-]{36})", output).group(1)
    assert later == {"ts": later["ts"], "entity_id": entity_id("Atlas"), "new_claim_id": later["new_claim_id"],
                     "existing_claim_id": restored, "similarity": entry["similarity"], "action": "skip_new",
                     "reason": "existing_pinned", "mode": "active"}
    assert f"    contradiction with {restored} (similarity {entry['similarity']:.3f}): skip_new (existing_pinned)" \
        in lines
    assert "    not stored: a stored claim wins, and the near duplicate stays" in lines
    assert "decision log: 2 line(s) in decisions.jsonl" in lines
    for line in (data / "decisions.jsonl").read_text().splitlines():
        assert line == json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)


def test_near_duplicate_of_a_more_important_fact_is_dropped(output, host):
    lines = section(output, "knowledge path")
    claim = lines.index(f"claim: {PEANUTS_NEW}")
    found = [re.fullmatch(r"    near duplicate of [0-9a-f-]{36} \(similarity ([\d.]+), importance 0\.9 against 1\.0\): "
                          r"the stored fact is kept, the new one dropped", line) for line in lines[claim + 1:claim + 4]]
    (match,) = [m for m in found if m]
    embed = host.HashedBagOfWords()
    similarity = cosine(embed(PEANUTS_NEW), embed(PEANUTS_STORED))
    assert similarity >= host.NEAR_DUPLICATE
    assert float(match.group(1)) == pytest.approx(similarity, abs=5e-4)
    # Dropped means stored nowhere: the vault's claims, as the digest prompt lists them, hold the old text only.
    listed = section(output, "model path")
    assert not any(PEANUTS_NEW in line for line in listed)
    assert sum(line.endswith(PEANUTS_STORED) for line in listed if line.startswith("    [")) == 1


def test_pin_that_becomes_feedback_and_tunes_the_weights_file(demo):
    output, data = demo
    decision = jsonl(data / "decisions.jsonl")[0]
    (feedback,) = jsonl(data / "feedback.jsonl")
    assert (feedback["claim_a_id"], feedback["claim_b_id"]) == (decision["existing_claim_id"],
                                                                 decision["new_claim_id"])
    assert (feedback["formula_winner"], feedback["user_decision"]) == ("b", "pin_a")
    assert feedback["winner_components"] == decision["winner_components"]
    assert feedback["loser_components"] == decision["loser_components"]

    text = (data / "weights.json").read_text(encoding="utf-8")
    assert text.startswith('{\n  "version": 1,\n  "updated_at": ') and text.endswith("\n}")
    assert '\n  "weights": {\n    "confidence": ' in text
    stored = json.loads(text)
    expected = apply_feedback(DEFAULT_WEIGHTS, {"formula_winner": decision["winner_components"],
                                                "formula_loser": decision["loser_components"], "user_pinned": "loser"})
    assert stored["weights"] == expected
    # The user kept the older claim: recency, where it was weaker, counts for less now.
    assert stored["weights"]["recency"] < DEFAULT_WEIGHTS["recency"]
    assert stored["weights"]["validation"] == DEFAULT_WEIGHTS["validation"]
    assert (stored["feedback_count"], stored["last_tuning_ts"], stored["updated_at"]) == (1, feedback["ts"],
                                                                                        feedback["ts"])
    assert (stored["threshold_lower"], stored["threshold_upper"]) == (0.3, 0.85)

    lines = section(output, "knowledge path")
    assert (f"weights before: {weights_line(DEFAULT_WEIGHTS)}  (window 0.3..0.85, 0 feedback so far)") in lines
    assert f"weights after:  {weights_line(expected)}  (1 feedback, written to weights.json)" in lines
    assert (f"    pin intent: soft ('pin that'), about the superseded claim {decision['existing_claim_id']}"
            in lines)
    assert any(re.fullmatch(rf"    restored and pinned as [0-9a-f-]{{36}}: {re.escape(OLD_ATLAS['t'])}", l)
               for l in lines)


def test_a_kept_data_folder_carries_the_tuned_weights_into_the_next_run(host, tmp_path, capsys):
    assert host.main(["--data", str(tmp_path)]) == 0
    first = json.loads((tmp_path / "weights.json").read_text())
    assert "    feedback recorded: 1 entry in feedback.jsonl" in section(capsys.readouterr().out, "knowledge path")
    with open(tmp_path / "feedback.jsonl", "a") as log:
        log.write("a line mangled by hand\n")
    assert host.main(["--data", str(tmp_path)]) == 0
    lines = section(capsys.readouterr().out, "knowledge path")
    assert f"weights before: {weights_line(first['weights'])}  (window 0.3..0.85, 1 feedback so far)" in lines
    assert "    feedback recorded: 2 entries in feedback.jsonl, 1 unreadable line(s) skipped" in lines

    decisions = jsonl(tmp_path / "decisions.jsonl")
    feedback = (tmp_path / "feedback.jsonl").read_text().splitlines()
    assert len(decisions) == 4 and len(feedback) == 3 and feedback[1] == "a line mangled by hand"
    second = decisions[2]
    assert second["winner_components"] == pytest.approx(
        components(new_atlas_claim(second["ts"]), second["ts"], first["weights"]))
    tuned = json.loads((tmp_path / "weights.json").read_text())
    assert tuned["feedback_count"] == 2
    assert tuned["weights"] == apply_feedback(first["weights"], {
        "formula_winner": second["winner_components"], "formula_loser": second["loser_components"],
        "user_pinned": "loser"})


def test_unreadable_weights_file_starts_from_the_defaults(host, tmp_path, capsys):
    (tmp_path / "weights.json").write_text('{"version": 2}')
    assert host.main(["--data", str(tmp_path)]) == 0
    lines = section(capsys.readouterr().out, "knowledge path")
    assert any(l.startswith("    weights.json unreadable, starting from the defaults: failed to parse weights file:")
               for l in lines)
    assert f"weights before: {weights_line(DEFAULT_WEIGHTS)}  (window 0.3..0.85, 0 feedback so far)" in lines
    assert json.loads((tmp_path / "weights.json").read_text())["version"] == 1


# ---- model path --------------------------------------------------------------------------------------

# The vault's active claims after the knowledge path, most important first, then by text;
# the store path's plain facts read as fallback claims of importance 5.
VAULT_CLAIMS = [
    "The user decided to keep the family photo archive on a home server.",
    NEW_ATLAS,
    OLD_ATLAS["t"],  # pinned back by the user
    "The user's daughter Ana has a cello recital on 14 June.",
    "The user prefers green tea in the afternoon.",
    PEANUTS_STORED,
    "The user lives in Lisbon and works remotely for a design studio.",
    "The user prefers dark roast coffee, brewed black every morning.",
    "The user runs ten kilometres along the river every Saturday.",
    "The user's daughter Ana plays the cello in a youth orchestra.",
]


def test_digest_by_template_and_from_the_model(demo):
    output, data = demo
    lines = section(output, "model path")
    start = lines.index("template digest:")
    # Five distinct entities: Atlas, PostgreSQL, SQLite, Ana, photo archive; Atlas is named twice.
    assert lines[start + 1] == ("    10 claims, 5 entities, 10 top claims, 1 recent decision(s), "
                                "projects: Atlas, photo archive")
    assert lines[start + 2:start + 5] == ["    | Known facts about you:", f"    | 1. {NEW_ATLAS}",
                                          "    | 2. The user's daughter Ana has a cello recital on 14 June."]

    listed = [re.fullmatch(r"    \[(\d+)\] \((\w+), conf ([\d.]+), (.*?)\) (.*)", l) for l in lines]
    listed = [m.groups() for m in listed if m]
    assert [int(n) for n, *_ in listed] == list(range(1, 11))
    assert [text for *_, text in listed] == VAULT_CLAIMS
    assert listed[0][1:3] == ("decision", "0.85") and listed[1][1:4] == ("fact", "0.95", "today")
    assert listed[9][1:4] == ("fact", "0.70", "unknown")

    digest = json.loads((data / "digest.json").read_text(encoding="utf-8"))
    top = [VAULT_CLAIMS[6], NEW_ATLAS, OLD_ATLAS["t"], PEANUTS_STORED, VAULT_CLAIMS[7]]
    assert digest["identity"].startswith("You are a remote designer in Lisbon")
    assert [c["text"] for c in digest["top_claims"]] == top
    assert [c["text"] for c in digest["recent_decisions"]] == [VAULT_CLAIMS[0]]
    assert digest["fact_count"] == 10
    start = lines.index("digest from the model's answer:")
    assert lines[start + 2] == "    | " + digest["identity"]
    assert lines[start + 4:start + 10] == ["    | Key facts:"] + [f"    | - {t}" for t in top]


def test_debrief_prompt_is_filled_and_the_answer_parsed(output):
    lines = section(output, "model path")
    assert "debrief prompt: 2 fact(s) of the conversation filled in, placeholder left: False" in lines
    start = lines.index("debrief: 2 item(s)")
    # Importance 15 is capped at 10; an item of importance 5 and one of two letters are dropped.
    assert lines[start + 1:start + 3] == [
        "    [summary 8] The session was a catch-up on the Atlas migration to SQLite, which the user considers "
        "finished.",
        "    [context 10] Open thread: the Atlas archive still lives in PostgreSQL and may move later."]


def test_garbage_model_answers_leave_the_host_running(host, monkeypatch, capsys, tmp_path):
    monkeypatch.setattr(host.Model, "__call__", lambda self, prompt, canned: "As an AI model I cannot help.")
    assert host.main(["--data", str(tmp_path)]) == 0
    output = capsys.readouterr().out
    knowledge = section(output, "knowledge path")
    assert "extraction answer: 0 fact(s) worth storing" in knowledge
    assert "    pin intent: soft ('pin that'), but no claim was superseded" in knowledge
    assert not (tmp_path / "weights.json").exists()  # nothing learnt, nothing written
    model = section(output, "model path")
    assert any(l.startswith("    the model's digest answer was refused (digest response is not valid JSON: ")
               and l.endswith("keeping the template digest") for l in model)
    assert "debrief: 0 item(s)" in model
    imported = section(output, "import path")
    assert "profile batch 1 (2 conversation(s)): answer unusable, an empty partial profile" in imported
    assert "merged profile: (no identity); projects -" in imported
    assert [l for l in imported if l.startswith("    triage")] == [
        f"    triage chunk {i}: EXTRACT (no answer)" for i in range(3)]
    assert "extraction with the profile-enriched prompt: 3 conversation(s), 0 fact(s) stored" in imported


# ---- import path -------------------------------------------------------------------------------------


def exchanges_of_the_json_export():
    """(user text, answer, Unix seconds) of each Gemini exchange of the JSON
    fixture, oldest first, read directly from the activity records."""
    found = []
    for record in json.loads((EXPORTS / "gemini_my_activity.json").read_text(encoding="utf-8")):
        if "gemini" not in record.get("header", "").lower():
            continue
        user = re.sub(r"^Prompted\s+", "", record["title"].strip())
        names = [s["name"].strip() for s in record.get("subtitles", [])]
        answer = " ".join(names) if names else record.get("description", "").strip()
        if len(user) < 3 and len(answer) < 3:
            continue
        at = datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        found.append((user, answer, math.floor(at.timestamp())))
    return sorted(found, key=lambda e: e[2])


def segment(timestamps, embeddings, gap=1800.0, threshold=0.55):
    """Sessions by pause and topic drift, written from the rule."""
    def unit(v):
        n = math.sqrt(sum(x * x for x in v))
        return v if n < 1e-9 else [x * (1 / n) for x in v]

    sessions, total = [[0]], list(embeddings[0])
    centroid = unit(total)
    for i in range(1, len(timestamps)):
        gap_i = timestamps[i] - timestamps[i - 1]
        similarity = sum(x * c for x, c in zip(embeddings[i], centroid))
        if gap_i > gap or similarity < threshold:
            sessions.append([i])
            total = list(embeddings[i])
        else:
            sessions[-1].append(i)
            total = [t + x for t, x in zip(total, embeddings[i])]
        centroid = unit(total)
    return sessions


def test_import_reads_both_export_forms_alike(output):
    lines = section(output, "import path")
    # Seven records: one from another product (skipped), one too short to keep; five exchanges, the
    # first three minutes apart and so one session, then two days apart.
    assert lines[:3] == [
        "gemini_my_activity.json: format gemini-my-activity-json, 7 record(s), 1 skipped, 5 turn(s), "
        "10 message(s) in 3 chunk(s)",
        "gemini_my_activity.html: format gemini-takeout-html, 5 record(s), 0 skipped, 5 turn(s), "
        "10 message(s) in 3 chunk(s)",
        "    the two forms hold the same exchanges: yes"]
    assert [l.split(":")[0] for l in lines if l.startswith("    chunk ")] == [f"    chunk {i}" for i in range(3)]
    assert "    chunk 0: 'Gemini session' 2025-05-12T14:03:11.512+00:00, 6 message(s), first: " \
           "'How do I move the Atlas database from PostgreSQL t'" in lines


def test_import_profiles_triages_and_extracts(output):
    lines = section(output, "import path")
    # A batch answer wrapped in prose is salvaged; its empty `interests` reads as absent.
    assert "profile batch 1 (2 conversation(s)): fields identity, themes, projects, stack, decisions, " \
           "skip_patterns" in lines
    assert "profile batch 2 (1 conversation(s)): answer unusable, an empty partial profile" in lines
    assert "merged profile: A developer in Lisbon who runs the Atlas project; projects Atlas" in lines
    assert [l for l in lines if l.startswith("    triage")] == [
        "    triage chunk 0: EXTRACT (Atlas migration details)",
        "    triage chunk 1: SKIP (general trivia)",  # the model wrote "skip"
        "    triage chunk 2: EXTRACT (personal running habit)"]
    start = lines.index("extraction with the profile-enriched prompt: 2 conversation(s), 2 fact(s) stored")
    assert lines[start + 1:start + 3] == [
        "    The user runs Atlas on SQLite in WAL mode with synchronous=NORMAL.",
        "    The user plans Saturday morning runs along the river in Lisbon."]


def test_imported_turns_are_segmented_by_pause_and_topic(output, host):
    exchanges = exchanges_of_the_json_export()
    embed = host.HashedBagOfWords()
    floor = embed.session_similarity
    expected = segment([float(t) for _, _, t in exchanges], [embed(f"{u}\n{a}") for u, a, _ in exchanges],
                       threshold=floor)
    # The two Atlas questions stay together, the gift question drifts off within the same hour,
    # and the last two exchanges come days later.
    assert expected == [[0, 1], [2], [3], [4]]
    lines = section(output, "import path")
    assert (f"segment_sessions over the 5 imported turns (similarity floor {floor}): 4 session(s) {expected}"
            in lines)


@pytest.mark.parametrize(
    "answer,claims",
    [
        ('```json\n{"topics": [], "facts": [{"text": " Likes tea ", "type": "preference", "importance": 7, '
         '"confidence": 0.9, "entities": [{"name": "tea", "type": "drink"}, '
         '{"name": "Lisbon", "type": "place"}]}]}\n```',
         ['{"t":"Likes tea","c":"pref","cf":0.9,"i":7,"sa":"quickstart-agent","ea":"2025-01-01T00:00:00Z",'
          '"e":[{"n":"Lisbon","tp":"place"}]}']),
        ('{"facts": [{"text": "Odd", "type": "rumour", "importance": 12, "confidence": NaN}]}',
         ['{"t":"Odd","c":"fact","cf":0.8,"i":10,"sa":"quickstart-agent","ea":"2025-01-01T00:00:00Z"}']),
        ('{"facts": [{"text": "Low", "importance": 5}, {"text": "Text", "importance": "8"}, {"importance": 9}, 7]}',
         []),
        ('Sorry, I cannot extract anything.', []),
        ('[{"text": "an array, not the object asked for", "importance": 9}]', []),
    ],
)
def test_host_reads_extraction_answers_into_canonical_claims(host, answer, claims):
    at = "2025-01-01T00:00:00Z"
    assert [host.claim_of_fact(f, at) for f in host.facts_of_extraction(answer)] == claims


def test_decision_log_trim_keeps_entries_holding_line_separators(host, monkeypatch, tmp_path):
    # JSON writes U+2028, U+2029 and U+0085 as they are; only "\n" ends an entry.
    files = host.KnowledgeFiles(tmp_path)
    entries = [{"ts": k, "reason": f"entry {k}: a\u2028b\u2029c\u0085d\x1ce"} for k in range(4)]
    monkeypatch.setattr(host.kc, "decision_log_max_lines", lambda: 3)
    files.log_decisions(entries[:2])
    files.log_decisions(entries[2:])
    text = (tmp_path / host.DECISIONS_FILE).read_text(encoding="utf-8")
    assert text.endswith("\n")
    assert [json.loads(line) for line in text[:-1].split("\n")] == entries[1:]
