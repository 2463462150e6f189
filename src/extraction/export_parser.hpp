// Reader of a user's Gemini history in its three export forms (activity
// JSON, activity HTML page, pasted saved-info text) into conversation chunks
// of at most 20 messages, per-exchange turns pointing into them, and counts,
// warnings and errors. Content never makes it fail: every problem with the
// export becomes a warning or an error text in the result.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/byte_kernels.hpp"

namespace kc::extraction::gemini {

// Where a result's texts live: each copied in once and never moved, many
// to a block, so that a large export's texts are freed a block at a time as
// the result is written out. (One heap block per text would leave the
// allocator's caches holding pages of them well after they are freed.)
class TextStore {
public:
    TextStore() = default;
    // A store moved from is left empty (and usable).
    TextStore(TextStore&& other) noexcept { *this = std::move(other); }
    TextStore& operator=(TextStore&& other) noexcept {
        if (this != &other) {
            blocks_ = std::exchange(other.blocks_, {});
            filling_ = std::exchange(other.filling_, std::nullopt);
            by_address_ = std::exchange(other.by_address_, {});
        }
        return *this;
    }

    // A copy of `text`, valid while its block is.
    std::string_view add(std::string_view text);

    std::size_t block_count() const { return blocks_.size(); }
    // The block holding a text given by add (nothing for an empty text or
    // one from elsewhere). The first lookup after an add builds an index:
    // not for two threads at once.
    std::optional<std::size_t> block_of(std::string_view text) const;
    // Frees a block, after which its texts are not to be looked at; the
    // bytes freed (none for a block already freed or not in the store).
    std::size_t release(std::size_t block);

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::optional<std::size_t> filling_;  // the block small texts go to
    // (start address, block), by address: made on the first lookup.
    mutable std::vector<std::pair<std::uintptr_t, std::size_t>> by_address_;
};

// One prompt/answer exchange; its texts lie in the result's store.
struct Entry {
    std::string_view user;
    std::string_view response;
    std::optional<std::string> ts_iso;  // RFC 3339, UTC, "+00:00"
    std::int64_t ts_unix = 0;           // 0 without a timestamp
};

struct ParsedMessage {
    std::string role;       // "user" or "assistant"
    std::string_view text;  // in the result's store
};

struct ParsedChunk {
    std::string title;
    std::vector<ParsedMessage> messages;  // at most 20
    std::optional<std::string> timestamp;
};

// One exchange. Its texts are held once, by its messages in the chunks: the
// user's message at (chunk_index, chunk_msg_start) when there is one, the
// assistant's right after it (which may open the next chunk). The JSON form
// writes them out as `user_text`, `assistant_text` and `text`.
struct ParsedTurn {
    bool has_user = false;
    bool has_assistant = false;
    std::optional<std::string> ts_iso;
    std::optional<std::int64_t> ts_unix;
    std::uint64_t chunk_index = 0;
    std::uint64_t chunk_msg_start = 0;
    std::uint64_t chunk_msg_end = 0;  // exclusive, at most 20
};

// A result holds its texts (in `texts`), so it moves but does not copy.
struct ParseResult {
    TextStore texts;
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
// and reads it. Never fails. `input_read`, when given, is called once the
// reader no longer looks at `input` (at the latest before returning), so
// that a caller holding a large export can free it early. With
// `input_padded`, json::read_padding readable bytes follow `input`, and a
// JSON export is parsed in place rather than copied first.
ParseResult parse_gemini(std::string_view input, const std::function<void()>& input_read = {},
                         bool input_padded = false);

// The three readers; each sets `format` and `records_count`. Never fail.
// The JSON reader is done with its input once its records are read
// (`input_read` as above).
ParseResult parse_gemini_json(std::string_view input, const std::function<void()>& input_read = {},
                              bool input_padded = false);
ParseResult parse_gemini_html(std::string_view input);
ParseResult parse_gemini_saved_info(std::string_view input);

// Compiles the readers' regular expressions now (they are otherwise compiled
// on first use); throws std::bad_alloc when it cannot.
void compile_patterns();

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
// The messages quote the entries' texts, which must outlive `out` (they
// normally lie in out.texts).
void entries_to_chunks(std::vector<Entry>&& entries, ParseResult& out);

// A turn's user and assistant texts, looked up in result.chunks; empty when
// the turn has none (or does not point into result.chunks).
std::string_view user_text(const ParseResult& result, const ParsedTurn& turn);
std::string_view assistant_text(const ParseResult& result, const ParsedTurn& turn);

namespace detail {
// How one text is written inside a JSON string: whether it holds a byte the
// writer escapes, its length then in characters, and its largest byte.
struct TextInfo {
    std::size_t chars = 0;
    bool escaped = false;
    std::uint8_t max_byte = 0;
};
class PieceWriter;

// How a text is written inside a JSON string; nothing when it is not
// UTF-8. The kernel must be one of byte_kernels().
std::optional<TextInfo> describe_with(std::string_view s, ByteKernel kernel);
// Where `needle` first occurs in `text` at or after `from` (npos when
// nowhere), with a chosen kernel (which must be available) or the one in
// use: for long texts, where the needle's first byte is common.
std::size_t find_with(std::string_view text, std::string_view needle, std::size_t from, ByteKernel kernel);
std::size_t find(std::string_view text, std::string_view needle, std::size_t from);
}  // namespace detail

// The compact JSON of a result, written to a sink in consecutive pieces,
// each made of whole UTF-8 characters, so that a caller can place the text
// without holding it whole. Its length in characters and its largest
// character are known beforehand (for a destination that must be sized
// first). Every text is looked at once, when this is made; a write copies.
class ResultJson {
public:
    // Fails only on text that is not UTF-8. `result` must outlive this and
    // stay unchanged.
    static std::expected<ResultJson, std::string> make(const ParseResult& result);

    // The length in characters; and the largest character rounded up to the
    // top of its width (0x7F, 0xFF, 0xFFFF or 0x10FFFF), which is what sizing
    // a str of the narrowest width needs.
    std::size_t chars() const { return chars_; }
    char32_t max_char() const { return max_char_; }
    void write(const std::function<void(std::string_view)>& sink) const;
    // The same writing, for a caller done with the result: the blocks of its
    // texts are freed once the turns quoting them are written, and the
    // memory goes back to the system as the text grows, so that a whole
    // export's records and its JSON text are not both held at their full
    // size. `result` must be the one this was made from; it is left with no
    // chunks, no turns and no texts, and no further write may follow.
    void write_releasing(ParseResult& result, const std::function<void(std::string_view)>& sink);

private:
    explicit ResultJson(const ParseResult& result) : result_(&result) {}
    void write_to(detail::PieceWriter& w) const;
    // The parts of write_to: up to the turns' array, one turn, and after it.
    void write_chunks(detail::PieceWriter& w) const;
    void write_turn(detail::PieceWriter& w, const ParsedTurn& turn, std::string_view user,
                    const detail::TextInfo& user_info, std::string_view assistant,
                    const detail::TextInfo& assistant_info, bool first) const;
    void write_rest(detail::PieceWriter& w) const;

    const ParseResult* result_;
    // Per message, in order: how its text is written.
    std::vector<detail::TextInfo> texts_;
    // Per chunk: the number of messages before it.
    std::vector<std::size_t> first_message_;
    std::size_t chars_ = 0;
    char32_t max_char_ = 0x7F;
};

// The compact JSON of a result. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> to_json(const ParseResult& result);

}  // namespace kc::extraction::gemini
