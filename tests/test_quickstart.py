"""The reference host in examples/ runs the store and search paths end to
end; its answers are checked here."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


@pytest.fixture(scope="module")
def output(tmp_path_factory):
    db = tmp_path_factory.mktemp("indexer") / "facts.sqlite"
    done = subprocess.run([sys.executable, str(SCRIPT), "--db", str(db)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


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
