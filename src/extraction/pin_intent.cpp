/*
 * Finds the pin gesture in an utterance using five fixed phrase lists. classify_pin_intent
 * lower-cases the text, drops White_Space-only input, then runs first_match over each list in
 * kGrammar order. The first list with a phrase present decides, and the phrase returned is a view
 * of these static tables. to_token and to_json render the kind.
 */
#include "extraction/pin_intent.hpp"

#include "frame/json_writer.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

namespace kc::extraction {
namespace {

using namespace std::string_view_literals;

constexpr std::array kTierSwapToHard = {"make that a hard pin"sv, "make this a hard pin"sv, "promote that pin"sv,
                                        "upgrade that pin to hard"sv};
constexpr std::array kTierSwapToSoft = {"downgrade that pin to soft"sv, "make that a soft pin"sv,
                                        "make this a soft pin"sv};
// Longer phrases come before the phrases they contain, so matched_phrase reports the longer one:
// "this is a permanent rule" is found before "permanent rule".
constexpr std::array kHard = {"always remember i"sv, "never forget i"sv, "this is a permanent rule"sv,
                              "permanent rule"sv,    "rule of thumb:"sv, "rule of thumb,"sv};
constexpr std::array kUnpin = {"unpin that"sv,      "unpin this"sv,          "no longer pin"sv,
                               "remove pin from"sv, "remove the pin from"sv, "i changed my mind about"sv};
// Both spellings of "don't" are listed because matching compares lower-cased text as it is, with
// no punctuation folding.
constexpr std::array kSoft = {"remember this"sv,   "pin this"sv,       "remember that i"sv, "save that for later"sv,
                              "don't forget i"sv, "dont forget i"sv, "pin that"sv};

// Order decides overlaps: "please unpin that" also contains the soft "pin that", but Unpin is
// tried first and wins.
constexpr std::array<PinPhraseList, 5> kGrammar = {{
    {PinIntentKind::TierSwapToHard, kTierSwapToHard},
    {PinIntentKind::TierSwapToSoft, kTierSwapToSoft},
    {PinIntentKind::Hard, kHard},
    {PinIntentKind::Unpin, kUnpin},
    {PinIntentKind::Soft, kSoft},
}};

}  // namespace

std::string_view to_token(PinIntentKind kind) {
    switch (kind) {
        case PinIntentKind::TierSwapToHard: return "tier_swap_to_hard";
        case PinIntentKind::TierSwapToSoft: return "tier_swap_to_soft";
        case PinIntentKind::Hard: return "hard";
        case PinIntentKind::Unpin: return "unpin";
        case PinIntentKind::Soft: return "soft";
    }
    // Reached only for a value outside the five enumerators, which falls back to "soft".
    return "soft";
}

std::span<const PinPhraseList> pin_intent_grammar() { return kGrammar; }

std::optional<std::string_view> first_match(std::string_view text, std::span<const std::string_view> phrases) {
    for (std::string_view phrase : phrases)
        if (text.find(phrase) != std::string_view::npos) return phrase;
    return std::nullopt;
}

std::optional<PinIntent> classify_pin_intent(std::string_view text) {
    const std::string lower = to_lower(text);
    // The trim only tests for emptiness; matching runs on the untrimmed lower-case text.
    if (trim_white_space(lower).empty()) return std::nullopt;
    for (const PinPhraseList& list : kGrammar)
        if (auto phrase = first_match(lower, list.phrases)) return PinIntent{list.kind, *phrase};
    return std::nullopt;
}

std::string to_json(const PinIntent& intent) {
    json::Writer w;
    w.begin_object().key("kind").string(to_token(intent.kind)).key("matched_phrase").string(intent.matched_phrase);
    w.end_object();
    // Both members are fixed ASCII texts, so writing cannot fail.
    return std::move(w).finish().value_or(std::string());
}

}  // namespace kc::extraction
