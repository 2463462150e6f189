"""Text rules written out in plain Python (unicodedata, str.lower, hmac),
independent of the module: the Unicode White_Space set, trimming and
splitting on it, text normalisation and its fingerprint, entity-name
normalisation and the deterministic entity id. The oracle of the tests and
vectors that use them."""
import hashlib
import hmac
import unicodedata

# Exactly the characters with the Unicode White_Space property, in code point
# order (str.strip() without arguments would also strip U+001C..U+001F).
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")


def ws_trim(s: str) -> str:
    return s.strip(WHITE_SPACE)


def ws_split(s: str):
    """The runs between White_Space characters."""
    out, cur = [], []
    for ch in s:
        if ch in WHITE_SPACE:
            if cur:
                out.append("".join(cur))
                cur = []
        else:
            cur.append(ch)
    if cur:
        out.append("".join(cur))
    return out


def normalize_text(text: str) -> str:
    """NFC, full lower-case mapping (str.lower applies final sigma), White_Space
    runs collapsed to one space, then trimmed."""
    return " ".join(ws_split(unicodedata.normalize("NFC", text).lower()))


def fingerprint(text: str, key: bytes) -> str:
    return hmac.new(key, normalize_text(text).encode(), hashlib.sha256).hexdigest()


def normalize_entity_name(name: str) -> str:
    """White_Space runs collapsed and trimmed, each character lower-cased on
    its own (no final-sigma context), then NFC."""
    collapsed = " ".join(ws_split(name))
    return unicodedata.normalize("NFC", "".join(ch.lower() for ch in collapsed))


def entity_id(name: str) -> str:
    return hashlib.sha256(normalize_entity_name(name).encode()).hexdigest()[:16]
