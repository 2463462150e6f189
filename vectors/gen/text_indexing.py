"""Text normalisation, content fingerprint, blind indices and the stemmer."""
import regex
from mnemonic import Mnemonic
from text_reference import fingerprint, normalize_text

from .common import WHITE_SPACE, rbytes, rng, sha256_hex, ws_split

FAMILY = "text_indexing"


# ------------------------------------------------------------ Porter stemmer

VOWELS = "aeiou"


def _cons(w, i):
    if w[i] in VOWELS:
        return False
    if w[i] == "y":
        return i == 0 or not _cons(w, i - 1)
    return True


def measure(w, n):
    m, i = 0, 0
    while i < n and _cons(w, i):
        i += 1
    while i < n:
        while i < n and not _cons(w, i):
            i += 1
        if i >= n:
            break
        while i < n and _cons(w, i):
            i += 1
        m += 1
    return m


def has_vowel(w, n):
    return any(not _cons(w, i) for i in range(n))


def double_cons(w):
    return len(w) >= 2 and w[-1] == w[-2] and _cons(w, len(w) - 1)


def cvc(w, n):
    return (n >= 3 and _cons(w, n - 3) and not _cons(w, n - 2) and _cons(w, n - 1)
            and w[n - 1] not in "wxy")


STEP2 = [("ational", "ate"), ("tional", "tion"), ("enci", "ence"), ("anci", "ance"), ("izer", "ize"),
         ("abli", "able"), ("alli", "al"), ("entli", "ent"), ("eli", "e"), ("ousli", "ous"),
         ("ization", "ize"), ("ation", "ate"), ("ator", "ate"), ("alism", "al"), ("iveness", "ive"),
         ("fulness", "ful"), ("ousness", "ous"), ("aliti", "al"), ("iviti", "ive"), ("biliti", "ble")]
STEP3 = [("icate", "ic"), ("ative", ""), ("alize", "al"), ("iciti", "ic"), ("ical", "ic"), ("ful", ""),
         ("ness", "")]
STEP4 = ["al", "ance", "ence", "er", "ic", "able", "ible", "ant", "ement", "ment", "ent", "ion", "ou",
         "ism", "ate", "iti", "ous", "ive", "ize"]


def _longest(w, suffixes):
    best = None
    for s in suffixes:
        if w.endswith(s) and (best is None or len(s) > len(best)):
            best = s
    return best


def stem(word: str) -> str:
    if len(word.encode()) <= 2 or not all("a" <= c <= "z" or "A" <= c <= "Z" for c in word):
        return word
    w = word
    # 1a
    if w.endswith("sses"):
        w = w[:-2]
    elif w.endswith("ies"):
        w = w[:-2]
    elif w.endswith("ss"):
        pass
    elif w.endswith("s"):
        w = w[:-1]
    # 1b
    if w.endswith("eed"):
        if measure(w, len(w) - 3) > 0:
            w = w[:-1]
    else:
        cut = None
        if w.endswith("ed") and has_vowel(w, len(w) - 2):
            cut = 2
        elif w.endswith("ing") and has_vowel(w, len(w) - 3):
            cut = 3
        if cut:
            w = w[:-cut]
            if w.endswith(("at", "bl", "iz")):
                w += "e"
            elif double_cons(w) and w[-1] not in "lsz":
                w = w[:-1]
            elif measure(w, len(w)) == 1 and cvc(w, len(w)):
                w += "e"
    # 1c
    if w.endswith("y") and has_vowel(w, len(w) - 1):
        w = w[:-1] + "i"
    # 2, 3
    for table in (STEP2, STEP3):
        s = _longest(w, [a for a, _ in table])
        if s and measure(w, len(w) - len(s)) > 0:
            w = w[:-len(s)] + dict(table)[s]
    # 4
    s = _longest(w, STEP4)
    if s:
        n = len(w) - len(s)
        if measure(w, n) > 1 and (s != "ion" or (n > 0 and w[n - 1] in "st")):
            w = w[:n]
    # 5a
    if w.endswith("e"):
        n = len(w) - 1
        m = measure(w, n)
        if m > 1 or (m == 1 and not cvc(w, n)):
            w = w[:-1]
    # 5b
    if measure(w, len(w)) > 1 and w.endswith("ll"):
        w = w[:-1]
    return w


SPEC_STEMS = """caresses caress ponies poni caress caress cats cat feed feed agreed agre plastered plaster
motoring motor sing sing conflated conflat troubled troubl sized size hopping hop tanned tan falling fall
hissing hiss fizzed fizz failing fail filing file happy happi sky sky relational relat conditional condit
rational ration valenci valenc digitizer digit conformabli conform vietnamization vietnam predication predic
operator oper feudalism feudal decisiveness decis hopefulness hope callousness callous formaliti formal
sensitiviti sensit sensibiliti sensibl triplicate triplic formative form formalize formal electriciti electr
electrical electr hopeful hope goodness good revival reviv allowance allow inference infer airliner airlin
adjustable adjust defensible defens irritant irrit replacement replac adjustment adjust dependent depend
adoption adopt communism commun activate activ angulariti angular homologous homolog effective effect
bowdlerize bowdler probate probat rate rate cease ceas controll control roll roll generalizations gener
oscillators oscil""".split()


# ------------------------------------------------------------ blind indices

ALNUM = regex.compile(r"[\p{Alphabetic}\p{N}]")


def tokens(text: str):
    low = text.lower()
    mapped = "".join(ch if (ALNUM.match(ch) or ch in WHITE_SPACE) else " " for ch in low)
    return [p for p in ws_split(mapped) if len(p.encode()) >= 2]


def blind_indices(text: str):
    seen, out = set(), []
    for tok in tokens(text):
        for h in (sha256_hex(tok), None):
            if h is None:
                s = stem(tok)
                if len(s.encode()) < 2:
                    continue
                h = sha256_hex("stem:" + s)
            if h not in seen:
                seen.add(h)
                out.append(h)
    return out


EXTRA_WORDS = """running runs ran generalization generously sensational conditionally hoping hoped
agreement agreements disagreed bleed bled needed proceed exceed succeed feeding meeting sizing sized
traditional traditionally rationalization relativity activity hopelessness carefulness usefulness
yellow yes yelling boy boys playing player say saying sayings daily lying dying tying cry cried cries
crying skies ski skiing news bus buses gas gases glasses classes bosses kisses abyss trolley monkey
ion lion nation station mention tension decision precision possession adoption erosion vision
controlling controlled rolled falling filling fill ill all tall call callable bull dull pull
hopefulness forgiveness quickness happiness loneliness business dizziness
electricity publicity capacity authority ability stability sensibility liability
national rational optional emotional relational additional
probation agitation alteration alienation ation ational tional
digitize organize realize recognize memorize authorize formalize
differential essential potential influential residential sequential
analogous homogeneous gorgeous courageous
agreeable knowledgeable comfortable reasonable responsible visible terrible
dependent independent persistent consistent different excellent
element cement moment comment segment judgment government payment statement
conflict conflicting conflicted abstract abstraction abstractions
queueing queue queues aaa aaaa zzz zzzz xyz sky spy shy dry try tries
cvc hop hoped hopping tap taped tapping fail failed failing fax faxed faxing snow snowed snowing
bowed boxed boxing""".split()


def build(f):
    assert normalize_text("  Hello\t\tWORLD \n") == "hello world"
    assert normalize_text("\u0130") == "i\u0307"
    assert blind_indices("Cats cats") == [sha256_hex("cats"), sha256_hex("stem:cat")]
    assert blind_indices("a") == [] and len(blind_indices("\u00e9")) == 2
    build_normalise(f)
    build_blind(f)
    build_random(f)


def build_normalise(f):
    texts = {
        "spec_hello_world": "  Hello\t\tWORLD \n",
        "only_ws": " \t\n\r\u000b\u000c\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000",
        "empty": "",
        "e_combining": "e\u0301",
        "e_precomposed": "\u00e9",
        "E_combining_upper": "E\u0301",
        "nbsp_ideographic": "a\u00a0b\u3000c",
        "zero_width_space_kept": "a\u200bb",
        "bom_kept": "\ufeffa",
        "sigma_final": "ΟΔΟΣ ΟΔΟΣ.",
        "sigma_medial": "ΑΣΑ",
        "sigma_alone": "Σ",
        "sigma_after_digit": "1Σ",
        "sigma_before_letter_ws": "ΑΣ Β",
        "dotted_capital_i": "\u0130stanbul",
        "sharp_s_upper": "STRASSE \u1e9e",
        "turkish_dotless": "\u0131I",
        "ligature_keep": "ﬁ ﬀ",
        "hangul_jamo_compose": "\u1100\u1161\u11a8",
        "angstrom_sign": "\u212b",
        "kelvin_sign": "\u212a",
        "mixed_ws_runs": "a \t\n b\u2003\u2003c\r\nd",
        "leading_trailing_nel": "\u0085x\u0085",
        "info_separators_not_ws": "a\u001cb\u001fc",
        "upper_greek_accent": "ΆΈΉ",
        "cyrillic": "ПРИВЕТ Мир",
        "long_caps": "THE QUICK BROWN FOX " * 20,
        "cjk": "中文 文本",
        "emoji": "I ❤ 🍕  Pizza",
        "combining_order": "a\u0328\u0301 a\u0301\u0328",
        "fullwidth": "ＡＢＣ",
        "ohm_sign": "\u2126",
        "roman_numeral": "\u216b",
    }
    for name, t in texts.items():
        f.ok(f"normalize/{name}", "normalize_text", {"text": t}, normalize_text(t))
    r = rng("fingerprint")
    keys = [bytes(32), rbytes(r, 32), rbytes(r, 32)]
    for ki, k in enumerate(keys):
        for name, t in texts.items():
            f.ok(f"fingerprint/k{ki}_{name}", "generate_content_fingerprint", {"plaintext": t, "dedup_key": k},
                 fingerprint(t, k))
    # The fingerprint ignores case, composition and spacing.
    for name, t in {"upper_tripled": "HELLO   WORLD", "composed": "Caf\u00e9", "decomposed": "CAFE\u0301"}.items():
        f.ok(f"fingerprint/same_{name}", "generate_content_fingerprint", {"plaintext": t, "dedup_key": keys[1]},
             fingerprint(t, keys[1]))
    for n in (0, 16, 31, 33, 64):
        f.err(f"fingerprint/key_len_{n}", "generate_content_fingerprint", {"plaintext": "x", "dedup_key": bytes(n)},
              f"expected 32 bytes, got {n}")
    f.err("fingerprint/key_as_str", "generate_content_fingerprint", {"plaintext": "x", "dedup_key": "k" * 32},
          type_="TypeError")


def build_blind(f):
    texts = {
        "empty": "",
        "punctuation_only": "!?.,;:-- ... ()",
        "single_ascii_letter": "a",
        "single_e_acute": "\u00e9",
        "cats_twice": "Cats cats",
        "dont": "don't",
        "year": "2024",
        "digits_and_letters": "abc123 123abc a1",
        "spec_sentence": "The user prefers dark roast coffee in the morning.",
        "repeated_stem": "connect connected connecting connection connections",
        "final_sigma": "ΟΔΟΣ ΟΔΟΣ",
        "dotted_i": "\u0130stanbul",
        "kelvin_sign_word": "\u212aing",
        "combining_mark_splits": "cafe\u0301 re\u0301sume\u0301",
        "precomposed": "café résumé",
        "underscore_splits": "snake_case_name",
        "hyphen_splits": "state-of-the-art",
        "email": "alice@example.com",
        "url": "https://example.com/path?q=1",
        "superscript_digit": "x\u00b2 \u00b2\u00b3",
        "roman_numeral": "\u216b \u216bth",
        "cjk": "中文 文本 中",
        "emoji_between": "tea🍵time coffee☕",
        "nbsp_split": "hello\u00a0world",
        "zwsp_not_split": "hello\u200bworld",
        "tab_newline": "alpha\tbeta\ngamma",
        "apostrophe_curly": "it\u2019s john\u2019s",
        "many_words": "Meeting with Bob about the quarterly budget review on Tuesday at 3pm",
        "upper_ascii": "RUNNING JUMPS EASILY",
        "two_letter": "ab cd ef ab",
        "stem_collision": "cat cats",
        "stem_one_letter": "as is us",
        "arabic": "مرحبا بالعالم",
        "devanagari": "नमस्ते दुनिया",
        "fullwidth": "ＲＵＮＮＩＮＧ",
        "mixed_ws": "one\u2003two\u3000three\u2028four",
        "long_repeat": "memory " * 50,
    }
    for name, t in texts.items():
        f.ok(f"blind/{name}", "generate_blind_indices", {"text": t}, blind_indices(t))
    # The stemmer, one word per case: the published examples, then the
    # BIP-39 English list and more words that reach every rule.
    pairs = list(zip(SPEC_STEMS[0::2], SPEC_STEMS[1::2]))
    for word, want in pairs:
        assert stem(word) == want, (word, stem(word), want)
    seen = set()
    words = [w for w, _ in pairs] + EXTRA_WORDS + Mnemonic("english").wordlist
    for w in words:
        if w in seen:
            continue
        seen.add(w)
        f.ok(f"stem/{w}", "generate_blind_indices", {"text": w}, blind_indices(w))


# Characters assigned long before any Unicode version in use, so every
# client's tables agree on them: letters of several scripts, digits and
# other numbers, marks, every kind of white space, punctuation and symbols.
POOL = (list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
        + list(".,;:!?'\"-_()[]{}@#$%&*/\\+=<>|~^`")
        + list("àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞßĀāĂăĲĳŒœŸ")
        + list("ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξοπρσςτυφχψωάέήίόύώ")
        + list("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё")
        + list("中文日本語한국어الم") + list("²³¹¼½Ⅻⅻ٣")
        + ["\u0300", "\u0301", "\u0308", "\u0327", "\u200b", "\u200d", "\ufeff", "\u2019", "\u00ad", "\u0130",
           "\u212a", "\u212b", "\ufb01", "\u1e9e", "\u03a3\u03a3", "\U0001F600", "\u2603", "\u00d7", "\u00f7"]
        + sorted(WHITE_SPACE) * 2 + [" "] * 12)


def random_texts(tag, count):
    r = rng(tag)
    out = []
    for _ in range(count):
        n = r.randint(0, 40)
        out.append("".join(r.choice(POOL) for _ in range(n)))
    return out


def build_random(f):
    key = rng("random-fp-key").randbytes(32)
    for i, t in enumerate(random_texts("text-indexing-random", 150)):
        f.ok(f"normalize/random_{i}", "normalize_text", {"text": t}, normalize_text(t))
        f.ok(f"fingerprint/random_{i}", "generate_content_fingerprint", {"plaintext": t, "dedup_key": key},
             fingerprint(t, key))
        f.ok(f"blind/random_{i}", "generate_blind_indices", {"text": t}, blind_indices(t))
