// Reader of a user's Gemini history in its three export forms (activity
// JSON, activity HTML page, pasted saved-info text) into conversation chunks
// of at most 20 messages, per-exchange turns pointing into them, and counts,
// warnings and errors. Content never makes it fail: every problem with the
// export becomes a warning or an error text in the result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc::extraction::gemini {

// One prompt/answer exchange.
struct Entry {
    std::string user;
    std::string response;
    std::optional<std::string> ts_iso;  // RFC 3339, UTC, "+00:00"
    std::int64_t ts_unix = 0;           // 0 without a timestamp
};

struct ParsedMessage {
    std::string role;  // "user" or "assistant"
    std::string text;
};

struct ParsedChunk {
    std::string title;
    std::vector<ParsedMessage> messages;  // at most 20
    std::optional<std::string> timestamp;
};

struct ParsedTurn {
    std::string user_text;
    std::string assistant_text;
    std::string text;
    std::optional<std::string> ts_iso;
    std::optional<std::int64_t> ts_unix;
    std::uint64_t chunk_index = 0;
    std::uint64_t chunk_msg_start = 0;
    std::uint64_t chunk_msg_end = 0;  // exclusive, at most 20
};

struct ParseResult {
    std::vector<ParsedChunk> chunks;
    std::vector<ParsedTurn> turns;
    std::uint64_t total_messages = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::string format;
    std::uint64_t records_count = 0;
    std::uint64_t skipped = 0;
};

inline constexpr std::size_t max_chunk_messages = 20;
// A gap of this many seconds or more between exchanges starts a new session.
inline constexpr std::int64_t session_gap_seconds = 1801;

// Detects the form (first non-white-space character '<' → HTML, '[' or '{'
// → JSON; otherwise HTML when "outer-cell" occurs, else saved-info text)
// and reads it. Never fails.
ParseResult parse_gemini(std::string_view input);

// The three readers; each sets `format` and `records_count`. Never fail.
ParseResult parse_gemini_json(std::string_view input);
ParseResult parse_gemini_html(std::string_view input);
ParseResult parse_gemini_saved_info(std::string_view input);

// Replaces, in this order and each over the previous output, &#39; &quot;
// &amp; &lt; &gt; &nbsp; by ' " & < > and a plain space.
std::string decode_entities(std::string_view text);

// Line breaks for <br>, closing </p> </li> </hN> and <hr> (as "\n---\n"),
// every other tag removed, runs of three or more line feeds cut to two,
// White_Space trimmed.
std::string strip_html(std::string_view text);

// Month of a month name in any of the supported languages (first three
// characters of its lower-case form; "juil…" is July, other "jui…" June);
// 0 when unknown.
unsigned month_from_name(std::string_view name);

// Appends the sessions of `entries` (already sorted by ts_unix) to
// out.chunks and out.turns and adds their messages to out.total_messages.
// The entries' texts are moved into the turns.
void entries_to_chunks(std::vector<Entry>&& entries, ParseResult& out);

// The compact JSON of a result. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> to_json(const ParseResult& result);

}  // namespace kc::extraction::gemini
