"""parse_gemini over generated 20 MB exports (activity JSON and activity HTML)
against the plain-Python reader (json and re, the same rules, writing its
result as JSON text like the module) in the same run: ratios, MB/s, and the
peak resident memory (high-water mark) of a child process that reads the
export and parses it once, relative to the input size."""
import json
import os
import pathlib
import random
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import gemini_reference as ref  # noqa: E402
import kelvane_core as kc  # noqa: E402

TARGET_BYTES = 20 * 1024 * 1024
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
WORDS = ("the a rust python memory vault key index chunk session profile cat coffee Lisbon build test deploy "
         "database query latency cache async thread ownership borrow lifetime trait module package café naïve "
         "über résumé").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def activity_json(rng):
    records, size, t = [], 2, 1_700_000_000
    while size < TARGET_BYTES:
        t += rng.choice([30, 120, 600, 1799, 1801, 7200, 86400])
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{rng.randrange(1000):03d}Z"
        rec = {"header": "Gemini Apps" if rng.random() > 0.05 else "Search",
               "title": "Prompted " + sentence(rng, rng.randrange(5, 30)),
               "titleUrl": "https://gemini.google.com/app", "time": stamp,
               "products": ["Gemini Apps"], "activityControls": ["Gemini Apps Activity"]}
        if rng.random() < 0.5:
            rec["subtitles"] = [{"name": sentence(rng, rng.randrange(10, 60))} for _ in range(rng.randrange(1, 4))]
        else:
            rec["description"] = sentence(rng, rng.randrange(20, 120))
        records.append(rec)
        size += len(json.dumps(rec, ensure_ascii=False).encode()) + 1
    return json.dumps(records, ensure_ascii=False, indent=1)


def activity_html(rng):
    parts, size, t = ["<html><head><meta charset=\"UTF-8\"></head><body><div class=\"mdl-grid\">\n"], 0, 1_700_000_000
    while size < TARGET_BYTES:
        t += rng.choice([30, 120, 600, 1799, 1801, 7200, 86400])
        g = time.gmtime(t)
        stamp = f"{g.tm_mday} {MONTHS[g.tm_mon - 1]} {g.tm_year}, {g.tm_hour:02d}:{g.tm_min:02d}:{g.tm_sec:02d} CET"
        answer = "".join(f"<p>{sentence(rng, rng.randrange(8, 40))}</p>" for _ in range(rng.randrange(1, 4)))
        if rng.random() < 0.3:
            answer += "<ul>" + "".join(f"<li>{sentence(rng, 6)}</li>" for _ in range(3)) + "</ul>"
        question = sentence(rng, rng.randrange(5, 30)).replace("the", "the &quot;best&quot;", 1)
        block = ('<div class="outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp"><div class="mdl-grid">'
                 '<div class="header-cell mdl-cell mdl-cell--12-col"><p class="mdl-typography--title">Gemini Apps'
                 '<br></p></div><div class="content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1">'
                 f'Prompted {question}<br>{stamp}<br>{answer}</div>'
                 '<div class="content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1 '
                 'mdl-typography--text-right"></div><div class="content-cell mdl-cell mdl-cell--12-col '
                 'mdl-typography--caption"><b>Products:</b><br>&emsp;Gemini Apps<br></div></div></div>\n')
        parts.append(block)
        size += len(block.encode())
    parts.append("</div></body></html>\n")
    return "".join(parts)


def baseline(text):
    # The module returns JSON text, so the baseline writes its result too.
    return json.dumps(ref.parse_gemini(text), ensure_ascii=False, separators=(",", ":"))


def timed(fn, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best = took if best is None or took < best else best
    return best


# VmHWM (not ru_maxrss, which keeps the forking parent's peak across exec).
CHILD = """
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
import kelvane_core as kc
text = open({path!r}, encoding="utf-8").read()
base = hwm()
out = kc.parse_gemini(text)
print(base, hwm(), len(out))
"""


def peak_rss(text, tmp):
    path = tmp / "export.txt"
    path.write_text(text, encoding="utf-8")
    code = CHILD.format(path=str(path))
    before, after, _ = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                      text=True).stdout.split()
    path.unlink()
    return int(before), int(after)


def main():
    rng = random.Random(20261212)
    tmp = pathlib.Path(os.environ.get("TMPDIR", "/tmp"))
    print("\nparse_gemini on generated 20 MB exports (best of 3; baseline: plain Python json + re)")
    print(f"  {'export':8} {'MB':>6} {'module':>9} {'MB/s':>8} {'baseline':>9} {'MB/s':>8} {'speed-up':>9}"
          f" {'peak RSS':>10} {'x input':>8}")
    verdicts = []
    for name, make in (("json", activity_json), ("html", activity_html)):
        text = make(rng)
        mb = len(text.encode()) / 1e6
        assert json.loads(kc.parse_gemini(text)) == ref.parse_gemini(text), "module and baseline disagree"
        ours = timed(lambda: kc.parse_gemini(text), 3)
        base = timed(lambda: baseline(text), 3)
        rss_start, rss_peak = peak_rss(text, tmp)
        print(f"  {name:8} {mb:6.1f} {ours:8.3f}s {mb / ours:8.1f} {base:8.3f}s {mb / base:8.1f} {base / ours:8.1f}x"
              f" {rss_peak / 1e6:8.0f}MB {rss_peak / (mb * 1e6):7.2f}x  (before the call: {rss_start / 1e6:.0f} MB)")
        speedup, peak = base / ours, rss_peak / (mb * 1e6)
        verdicts.append(f"    {name}: {speedup:.1f}x (>= 10x) {'met' if speedup >= 10 else 'not met'}, "
                        f"peak {peak:.2f}x the input (<= 4x) {'met' if peak <= 4 else 'not met'}")
    print("\n  targets:")
    print("\n".join(verdicts))


if __name__ == "__main__":
    main()
