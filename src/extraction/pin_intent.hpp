// Pin gestures in user utterances ("remember this", "unpin that", "make
// that a hard pin"): a fixed phrase grammar, so every client reads the same
// gesture from the same words. Which memory is meant is the host's concern.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kc::extraction {

enum class PinIntentKind { TierSwapToHard, TierSwapToSoft, Hard, Unpin, Soft };

// The kind's JSON token: "tier_swap_to_hard", "tier_swap_to_soft", "hard",
// "unpin" or "soft".
std::string_view to_token(PinIntentKind kind);

struct PinIntent {
    PinIntentKind kind;
    std::string_view matched_phrase;  // a grammar phrase (static storage)
};

// One list of the grammar: a kind and its lower-case trigger phrases in
// the order they are tried.
struct PinPhraseList {
    PinIntentKind kind;
    std::span<const std::string_view> phrases;
};

// The five lists in the order they are tried: tier swaps first, then hard,
// unpin and soft, so a longer gesture wins over a short phrase inside it.
std::span<const PinPhraseList> pin_intent_grammar();

// The first phrase of `phrases`, in list order, occurring anywhere in
// `text` as a plain substring; nothing when none does.
std::optional<std::string_view> first_match(std::string_view text, std::span<const std::string_view> phrases);

// The pin gesture of an utterance (valid UTF-8): the text is lower-cased
// with the full Unicode mapping, then the lists are tried in grammar order
// and the first phrase found decides (no word boundaries, no apostrophe or
// punctuation folding). Nothing for empty or White_Space-only text or when
// no phrase occurs. Never fails.
std::optional<PinIntent> classify_pin_intent(std::string_view text);

// Compact JSON {"kind":…,"matched_phrase":…}.
std::string to_json(const PinIntent& intent);

}  // namespace kc::extraction
