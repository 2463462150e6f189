"""normalize_text and generate_content_fingerprint against the unicodedata/str.lower and hmac
reference in text_reference.py."""
import hashlib
import hmac
import random
import unicodedata

import pytest

import kelvane_core as kc
from memory_probe import call_growth, plain_memory
from text_reference import WHITE_SPACE
from text_reference import fingerprint as reference_fingerprint
from text_reference import normalize_text as reference_normalize

KEY = bytes(range(32))
OTHER_KEY = bytes(range(1, 33))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  Hello\t\tWORLD \n", "hello world"),
        (" \t\r\n\u3000\u00a0 ", ""),
        ("", ""),
        ("e\u0301", "\u00e9"),
        ("\u00c9t\u00c9", "\u00e9t\u00e9"),
        ("a\u00a0b\u3000c", "a b c"),
        ("a\u200bb", "a\u200bb"),  # zero-width space is not white space
        ("a\x1cb\ufeffc\u180ed", "a\x1cb\ufeffc\u180ed"),  # nor are these
        ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"),  # final sigma
        ("\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3.", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1\u03c2."),
        ("\u03a3\u0391", "\u03c3\u03b1"),  # sigma inside a word
        ("\u0130stanbul", "i\u0307stanbul"),  # stays decomposed: no second NFC pass
        ("A\u030a", "\u00e5"),  # composed before lower-casing
        ("\u212b", "\u00e5"),  # ANGSTROM SIGN: NFC gives U+00C5, then lower-cased
        ("STRASSE stra\u00dfe", "strasse stra\u00dfe"),
        ("\u1e9e", "\u00df"),
        ("one\u2028two\u2029three\u0085four", "one two three four"),
        ("x" + WHITE_SPACE + "y", "x y"),
        ("ASCII  only\ttext\x0b\x0c", "ascii only text"),
        ("\U0001F642  \U0001D400", "\U0001F642 \U0001D400"),
    ],
)
def test_normalize_text(text, expected):
    assert reference_normalize(text) == expected  # the reference agrees with the stated form
    assert kc.normalize_text(text) == expected


@pytest.mark.parametrize("ws", list(WHITE_SPACE))
def test_every_white_space_character_collapses(ws):
    assert kc.normalize_text(f"{ws}A{ws}{ws}b{ws}") == "a b"


def random_texts(seed, count=300):
    rng = random.Random(seed)
    alphabet = (
        "abcXYZ09 .,'"
        + WHITE_SPACE
        + "\u00e9\u00c9e\u0301\u0301\u0327\u03a3\u03c3\u0391\u03b1\u0130\u0131\u00df\u1e9e\u212b\u00c5"
        + "\u0410\u0436\u4e2d\u200b\ufeff\U0001F642\u01c5\u1f88"
    )
    for _ in range(count):
        yield "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 24)))


@pytest.mark.parametrize("seed", range(4))
def test_normalize_text_matches_reference_on_mixed_texts(seed):
    for text in random_texts(seed):
        assert kc.normalize_text(text) == reference_normalize(text), repr(text)


@pytest.mark.parametrize(
    "text",
    ["", "   ", "Hello world", "  Hello\t\tWORLD \n", "caf\u00e9", "cafe\u0301", "\u039f\u0394\u039f\u03a3", "x" * 5000],
)
def test_fingerprint_is_hmac_of_normalised_text(text):
    fp = kc.generate_content_fingerprint(text, KEY)
    assert fp == reference_fingerprint(text, KEY)
    assert len(fp) == 64 and fp == fp.lower()


def test_blank_text_fingerprint_is_hmac_of_empty_message():
    assert kc.generate_content_fingerprint(" \u3000\n", KEY) == hmac.new(KEY, b"", hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    "a, b",
    [
        ("hello world again", "HELLO   WORLD   AGAIN"),
        ("caf\u00e9 au lait", "CAFE\u0301\tAU\u3000LAIT "),
        ("\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"),
    ],
)
def test_equivalent_texts_share_a_fingerprint(a, b):
    assert kc.generate_content_fingerprint(a, KEY) == kc.generate_content_fingerprint(b, KEY)


def test_different_keys_give_different_fingerprints():
    assert kc.generate_content_fingerprint("same text", KEY) != kc.generate_content_fingerprint("same text", OTHER_KEY)
    assert kc.generate_content_fingerprint("same text", OTHER_KEY) == reference_fingerprint("same text", OTHER_KEY)


@pytest.mark.parametrize("length", [0, 16, 31, 33, 64])
def test_key_length_is_checked_by_the_binding(length):
    with pytest.raises(ValueError) as err:
        kc.generate_content_fingerprint("text", bytes(length))
    assert err.value.args == (f"expected 32 bytes, got {length}",)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kc.generate_content_fingerprint("text", "k" * 32),
        lambda: kc.generate_content_fingerprint("text", bytearray(32)),
        lambda: kc.generate_content_fingerprint(b"text", KEY),
        lambda: kc.normalize_text(None),
        lambda: kc.normalize_text(b"bytes"),
    ],
)
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments():
    assert kc.generate_content_fingerprint(plaintext="A", dedup_key=KEY) == reference_fingerprint("a", KEY)
    assert kc.normalize_text(text=" A ") == "a"


def marks_texts():
    # Long runs of combining marks given out of canonical order, with
    # starters, precomposed letters and marks that decompose between them.
    rng = random.Random(11)
    marks = "\u0301\u0316\u0327\u0308\u0344\u0345\u05b0\u0f71\u0f72\u0f73\u0f74\u302a\u1dce"
    # (Sizes kept small: the reference itself orders marks in quadratic time.)
    yield "a" + "\u0301" * 3000 + "\u0316" * 3000
    yield "e" + "\u0316\u0301" * 1500 + " Z" + "\u0327\u0308" * 1000
    for _ in range(50):
        yield "".join(rng.choice(marks + "aeo\u00e9\u0f40 ") for _ in range(rng.randrange(1, 200)))


def test_unordered_combining_marks_normalise_like_the_reference():
    for text in marks_texts():
        assert kc.normalize_text(text) == reference_normalize(text)
    long_name = "Ab" + "\u0301" * 2000 + "\u0316" * 2000
    assert kc.normalize_entity_name(long_name) == unicodedata.normalize("NFC", long_name.lower())


def test_long_unordered_mark_runs_normalise_in_linear_time():
    # Marks given out of canonical order by the hundred thousand: put in
    # order one insertion at a time they would take minutes. After NFC the
    # first acute joins the letter (the grave accents below, of a lower
    # class, do not block it), the next one finds nothing to join, and each
    # later one is blocked by the one before it.
    n = 200_000
    text = "a" + "\u0301" * n + "\u0316" * n
    expected = "\u00e1" + "\u0316" * n + "\u0301" * (n - 1)
    assert kc.normalize_text(text) == expected
    assert kc.normalize_entity_name(text) == expected


def test_marks_out_of_decompositions_normalise_in_linear_time():
    # The Tibetan vowel sign U+0F73 is a starter whose decomposition is two
    # marks (classes 129 and 130), so a run of them is a long run of marks
    # out of order once decomposed; the sign does not recompose. With an
    # acute between them, the first acute joins the letter and the others
    # stay behind the Tibetan marks.
    n = 200_000
    assert kc.normalize_text("\u0f73" * n) == "\u0f71" * n + "\u0f72" * n
    text = "a" + "\u0301\u0f73" * n
    expected = "\u00e1" + "\u0f71" * n + "\u0f72" * n + "\u0301" * (n - 1)
    assert kc.normalize_text(text) == expected
    assert kc.generate_content_fingerprint(text, KEY) == hmac.new(KEY, expected.encode(), hashlib.sha256).hexdigest()
    small = "a" + "\u0301\u0f73" * 300
    assert kc.normalize_text(small) == unicodedata.normalize("NFC", small)


@plain_memory
def test_marks_already_in_order_are_not_listed():
    # Five million marks of one class, already in canonical order: nothing
    # is reordered, so nothing is kept per mark (a record each would take
    # over 200 MB beside the ten-megabyte text).
    result, growth = call_growth('text = "a" + "\\u0301" * 5_000_000',
                                 'kc.normalize_text(text) == "\\u00e1" + "\\u0301" * 4_999_999')
    assert result == "True"
    assert growth < 128 << 20


def test_marks_out_of_compatibility_decompositions_are_ordered_in_linear_time():
    # The halfwidth voiced sound mark U+FF9E is a starter whose compatibility
    # decomposition is the mark U+3099 (class 8); between nuktas (class 7)
    # the recovery phrase's normalisation meets a long run out of order. The
    # word is unknown, so the phrase is refused, once normalised.
    word = "\uff9e\u093c" * 200_000
    with pytest.raises(ValueError, match="invalid mnemonic"):
        kc.derive_keys_from_mnemonic(" ".join(["abandon"] * 11 + [word]))
