/*
 * Builds knowledge digests from claims along two paths. The template path runs claim_facts once
 * (extraction times plus normalised entity names), fills the shared fields with digest_frame,
 * ranks claims and decisions, collects projects and writes the prompt text. The model path has
 * four steps. build_digest_prompt lists the claims inside the model prompt, and
 * parse_digest_response validates the model's answer. parse_parsed_digest_response reads a stored
 * answer back, and assemble_digest_from_llm range-checks its indices against the same claim list
 * before building the digest. Every function takes `now` as a parameter, and the write_* and
 * to_json functions serialise the results.
 */
#include "digest/digest.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "extraction/model_answer.hpp"
#include "frame/clock.hpp"
#include "frame/sort.hpp"
#include "frame/text.hpp"

namespace kc::digest {

using claims::Claim;
using claims::ClaimCategory;
using simdjson::dom::element_type;

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::size_t top_claims_max = 10;
constexpr std::size_t recent_decisions_max = 3;
constexpr std::size_t projects_max = 10;
// Age in days given to a claim whose extraction time is unknown: it ranks
// like a very old claim.
constexpr double unknown_age_days = 10000.0;

// The full names the prompt shows, in category declaration order.
constexpr std::array<std::string_view, 10> category_names = {
    "fact", "preference", "decision", "episodic", "goal", "context", "summary", "rule", "entity", "digest"};

// The prompt the model receives; {claims} stands for the claim lines.
constexpr std::string_view digest_prompt_template =
    R"(You are compiling a knowledge digest for a user from their extracted memory claims.
The output will be injected into future AI agent conversations as identity context.
It must be accurate, concise, and first-person ("you are...").

Here are the active claims:

{claims}
Produce a JSON object with this exact schema. Return ONLY the JSON, no markdown fences.

{
  "identity": "A 1-2 sentence description of the user in second person. Example: You are a backend engineer in Lisbon who is building a home-automation project and prefers Rust.",
  "top_claim_indices": [1, 5, 3],
  "recent_decision_indices": [2, 8],
  "active_project_names": ["Home automation"]
}

Rules:
- identity must be in second person ("You are...")
- Prefer claims that describe ongoing state (preferences, roles, projects) over one-off facts
- Top claims should cover: role, location, employer, current projects, key preferences, recent decisions
- If there are fewer than 10 active claims, return fewer indices
- Indices are 1-based, matching the [N] markers above
- Never invent information not in the claims)";

// find() in build_digest_prompt locates the first occurrence of this marker, which the template
// holds exactly once.
constexpr std::string_view claims_slot = "{claims}";

constexpr std::string_view empty_prompt_text = "No memories stored yet. I'll learn about you as we chat.";

// Unix seconds of an RFC 3339 extraction time, or nothing.
std::optional<std::int64_t> extraction_seconds(const std::optional<std::string>& ea) {
    if (!ea) return std::nullopt;
    auto t = parse_rfc3339(*ea);
    if (!t) return std::nullopt;
    return t->utc.seconds;
}

// Differences of two Unix times are exact in 128 bits, whatever the clock
// value the caller passes.
__extension__ typedef __int128 I128;

// Widening before subtracting keeps extreme inputs exact. For example, now = INT64_MAX and then =
// INT64_MIN differ by 2^64 − 1, which int64 cannot hold.
I128 elapsed_seconds(std::int64_t now, std::int64_t then) { return static_cast<I128>(now) - then; }

// Removes trailing White_Space, then cuts to the byte limit on a character
// boundary.
void finish_prompt_text(std::string& text) {
    // prev_char moves `before` back over one whole character. The loop stops at the last character
    // that is not white space, and empty text skips it.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t before = end;
        if (!is_white_space(prev_char(text, before))) break;
        end = before;
    }
    text.resize(end);
    // floor_char_boundary keeps a multi-byte UTF-8 character from being split by the byte cap.
    if (text.size() > prompt_text_max_bytes) text.resize(floor_char_boundary(text, prompt_text_max_bytes));
}

void join_names(std::string& out, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before every name but the first: {"A", "B"} gives "A, B".
        if (i) out.append(", ");
        out.append(names[i]);
    }
}

DigestClaim digest_claim(const Claim& c, std::int64_t now) {
    // Each DigestClaim carries the claim's text, category and confidence, plus its age against
    // `now`.
    return DigestClaim{c.t, c.c, c.cf,
                       format_age(c.ea ? std::optional<std::string_view>(*c.ea) : std::nullopt, now)};
}

// What a digest reads from every claim, worked out once per call: each
// claim's extraction time and the normalised name of every entity
// reference (claims in order, references in order within each). Entity
// names repeat across claims, so each distinct written name is normalised
// once.
struct ClaimFacts {
    std::vector<std::optional<std::int64_t>> times;
    // A deque keeps earlier strings in place when more are added. Growing a vector would leave the
    // views in `names` dangling.
    std::deque<std::string> normalised;     // one per distinct written name; stable addresses
    std::vector<std::string_view> names;    // one per reference, into `normalised`
};

void normalise_names(std::span<const Claim> claims, ClaimFacts& f) {
    // Keys are views of the claims' written names and are used only inside this call.
    std::unordered_map<std::string_view, std::string_view> done;
    for (const Claim& c : claims) {
        for (const auto& e : c.e) {
            // The view is inserted empty and filled only for a new key, so normalisation runs once
            // per distinct spelling. For example, "Acme", "acme", "Acme" costs two normalisations
            // but adds three entries to `names`.
            auto [it, fresh] = done.emplace(e.n, std::string_view());
            if (fresh) it->second = f.normalised.emplace_back(claims::normalize_entity_name(e.n));
            f.names.push_back(it->second);
        }
    }
}

ClaimFacts claim_facts(std::span<const Claim> claims) {
    ClaimFacts f;
    f.times.reserve(claims.size());
    // times[p] belongs to claims[p]. The template digest indexes both by the same position.
    for (const Claim& c : claims) f.times.push_back(extraction_seconds(c.ea));
    normalise_names(claims, f);
    return f;
}

std::uint32_t count_distinct(const std::vector<std::string_view>& names) {
    // Counts distinct normalised names; several names that normalise to empty count as one.
    std::unordered_set<std::string_view> seen(names.begin(), names.end());
    return static_cast<std::uint32_t>(seen.size());
}

// collect_projects over names already normalised (see ClaimFacts).
std::vector<std::string> projects_of(std::span<const Claim> claims, const std::vector<std::string_view>& names) {
    struct Project {
        std::string_view key;      // normalised name
        std::string_view display;  // first form seen
        std::uint64_t count;
    };
    std::vector<Project> projects;
    std::unordered_map<std::string_view, std::size_t> where;
    std::size_t k = 0;
    for (const Claim& c : claims) {
        for (const auto& e : c.e) {
            // k advances for every reference, skipped ones included, so it follows the
            // claim-then-reference order in which normalise_names filled `names`. Both must come
            // from the same claims.
            const std::string_view key = names[k++];
            if (e.tp != claims::EntityType::Project || key.empty()) continue;
            // `where` maps a normalised name to its slot in `projects`, so later spellings only
            // add to the count and the first spelling stays the display name.
            auto [it, fresh] = where.emplace(key, projects.size());
            if (fresh)
                projects.push_back(Project{key, e.n, 1});
            else
                ++projects[it->second].count;
        }
    }
    // Names are unique after grouping, so the key comparison breaks every count tie.
    stable_sort(projects, [](const Project& a, const Project& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.key < b.key;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < projects.size() && i < projects_max; ++i) out.emplace_back(projects[i].display);
    return out;
}

// version, compiled_at and the counts shared by both kinds of digest.
Digest digest_frame(std::span<const Claim> claims, const ClaimFacts& facts, std::int64_t now) {
    Digest d;
    // Starting from 0, unknown times and times before 1970 never raise the version, so a list
    // without a later time gives version 0.
    std::int64_t latest = 0;
    for (const auto& t : facts.times)
        if (t && *t > latest) latest = *t;
    d.version = static_cast<std::uint64_t>(latest);
    d.compiled_at = compiled_at_text(now);
    d.fact_count = static_cast<std::uint32_t>(claims.size());
    // contradiction_count and active_contradictions are left at their default of 0.
    d.entity_count = count_distinct(facts.names);
    return d;
}

// Indexes by the enum's value, so category_names must stay in ClaimCategory's declaration order.
std::string_view category_name(ClaimCategory c) { return category_names[static_cast<std::size_t>(c)]; }

void append_confidence(std::string& out, double v) {
    // Fixed notation of the largest double needs 309 digits before the point.
    char buf[400];
    // Two decimals in fixed notation, for example 0.5 gives "0.50". If to_chars fails, nothing is
    // appended.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (r.ec == std::errc()) out.append(buf, r.ptr);
}

}  // namespace

// ---- claims -----------------------------------------------------------------------

Result<std::vector<Claim>> parse_claims(std::string_view claims_json) {
    constexpr std::string_view prefix = "invalid claims JSON: ";
    json::Document doc;
    auto root = doc.parse(claims_json);
    if (!root) return fail(Error::parse(cat(prefix, root.error())));
    if (root->type() != element_type::ARRAY)
        return fail(Error::parse(cat(prefix, "expected an array of claims, found ", json::describe_type(*root))));
    // value_unsafe is reached only after the type check above.
    json::Array items = root->get_array().value_unsafe();
    std::vector<Claim> out;
    out.reserve(items.size());
    std::size_t i = 0;
    for (auto e : items) {
        auto claim = claims::read_claim(e);
        // Parsing stops at the first bad element, and its position i is 0-based.
        if (!claim) return fail(Error::parse(cat(prefix, "element ", i, ": ", claim.error())));
        out.push_back(std::move(*claim));
        ++i;
    }
    return out;
}

// ---- building blocks ----------------------------------------------------------------

std::string format_age(std::optional<std::string_view> timestamp, std::int64_t now) {
    if (!timestamp) return "unknown";
    auto t = parse_rfc3339(*timestamp);
    if (!t) return "unknown";
    const I128 d = elapsed_seconds(now, t->utc.seconds);
    // Every quotient below fits 64 bits: |d| < 2^65.
    const auto per = [&](std::int64_t unit) { return static_cast<std::int64_t>(d / unit); };
    const std::int64_t days = per(seconds_per_day);
    // A future timestamp has negative d and so lands here as "today".
    if (d < seconds_per_day) return "today";
    if (d < 2 * seconds_per_day) return "yesterday";
    // For example, 5 days and 3 hours gives days = 5, so "5 days ago".
    if (d < 30 * seconds_per_day) return cat(days, " days ago");
    if (d < 365 * seconds_per_day) {
        // Days 30 to 59 give "1 month ago". 60 days gives per(30 days) = 2, so "2 months ago", and
        // 364 days gives "12 months ago".
        if (days >= 30 && days <= 59) return "1 month ago";
        return cat(per(30 * seconds_per_day), " months ago");
    }
    // Days 365 to 729 give "1 year ago", and 730 days gives "2 years ago".
    if (days >= 365 && days <= 729) return "1 year ago";
    return cat(per(365 * seconds_per_day), " years ago");
}

std::uint32_t entity_count_unique(std::span<const Claim> claims) {
    // Only the names are needed here, so extraction times are not parsed.
    ClaimFacts f;
    normalise_names(claims, f);
    return count_distinct(f.names);
}

std::vector<std::string> collect_projects(std::span<const Claim> claims) {
    ClaimFacts f;
    normalise_names(claims, f);
    return projects_of(claims, f.names);
}

std::string compiled_at_text(std::int64_t now) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    constexpr std::int64_t first = -62167219200;
    constexpr std::int64_t last = 253402300799;
    // Anything outside that range is written as Unix time 0.
    return format_utc_seconds(now >= first && now <= last ? now : 0);
}

// ---- template digest -------------------------------------------------------------

Digest build_template_digest(std::span<const Claim> claims, std::int64_t now) {
    // The frame is built before the empty check, so an empty list still gets compiled_at and zero
    // counts.
    const ClaimFacts facts = claim_facts(claims);
    Digest d = digest_frame(claims, facts, now);
    if (claims.empty()) {
        d.prompt_text = empty_prompt_text;
        return d;
    }

    // Top claims: importance damped by age, best first; equal scores keep
    // input order.
    struct Scored {
        std::size_t pos;
        double score;
    };
    std::vector<Scored> scored;
    scored.reserve(claims.size());
    for (std::size_t p = 0; p < claims.size(); ++p) {
        double a = unknown_age_days;
        // An unknown time keeps 10000 days. For example, importance 8 at 30 days scores 8 / (1 +
        // 1) = 4, but with an unknown time it scores 8 / (1 + 333.3) ≈ 0.024.
        if (const auto& t = facts.times[p]) a = elapsed_days(now, *t);
        // importance × 1 / (1 + a / 30), evaluated left to right: dividing the
        // importance differs by an ulp from multiplying by the factor, and an
        // ulp decides the order of two claims.
        scored.push_back({p, static_cast<double>(claims[p].i) / (1.0 + a / 30.0)});
    }
    // A stable descending sort leaves equal scores in input order.
    stable_sort(scored, [](const Scored& x, const Scored& y) { return x.score > y.score; });
    for (std::size_t k = 0; k < scored.size() && k < top_claims_max; ++k)
        d.top_claims.push_back(digest_claim(claims[scored[k].pos], now));

    // Recent decisions: latest first; unknown times last; ties keep input
    // order.
    struct Dated {
        std::size_t pos;
        std::int64_t time;
    };
    std::vector<Dated> decisions;
    for (std::size_t p = 0; p < claims.size(); ++p)
        if (claims[p].c == ClaimCategory::Dec)
            decisions.push_back({p, facts.times[p].value_or(std::numeric_limits<std::int64_t>::min())});
    stable_sort(decisions, [](const Dated& x, const Dated& y) { return x.time > y.time; });
    for (std::size_t k = 0; k < decisions.size() && k < recent_decisions_max; ++k)
        d.recent_decisions.push_back(digest_claim(claims[decisions[k].pos], now));

    d.active_projects = projects_of(claims, facts.names);

    std::string& text = d.prompt_text;
    // Sections come in a fixed order, with a blank line inserted only when something precedes. Top
    // claims are numbered from 1.
    if (!d.top_claims.empty()) {
        text.append("Known facts about you:\n");
        for (std::size_t k = 0; k < d.top_claims.size(); ++k) text.append(cat(k + 1, ". ", d.top_claims[k].text, "\n"));
    }
    if (!d.recent_decisions.empty()) {
        if (!text.empty()) text.push_back('\n');
        text.append("Recent decisions:\n");
        for (const auto& c : d.recent_decisions) text.append(cat("- ", c.text, "\n"));
    }
    if (!d.active_projects.empty()) {
        if (!text.empty()) text.push_back('\n');
        text.append("Active projects: ");
        join_names(text, d.active_projects);
        text.push_back('\n');
    }
    // Drops the final newline and caps the text at prompt_text_max_bytes.
    finish_prompt_text(text);
    return d;
}

Result<Digest> build_template_digest(std::string_view claims_json, std::int64_t now) {
    auto claims = parse_claims(claims_json);
    if (!claims) return fail(std::move(claims.error()));
    return build_template_digest(*claims, now);
}

// ---- the model path ------------------------------------------------------------------

Result<std::string> build_digest_prompt(std::span<const Claim> claims, std::int64_t now) {
    // An empty list is refused before any formatting.
    if (claims.empty()) return fail(Error::parse("build_digest_prompt requires at least one claim"));
    std::string lines;
    for (std::size_t p = 0; p < claims.size(); ++p) {
        const Claim& c = claims[p];
        // A line reads, for example, "[1] (decision, conf 0.90, 3 days ago) Chose Postgres". The
        // [N] markers are the 1-based indices the model answers with.
        lines.append(cat("[", p + 1, "] (", category_name(c.c), ", conf "));
        append_confidence(lines, c.cf);
        lines.append(cat(", ", format_age(c.ea ? std::optional<std::string_view>(*c.ea) : std::nullopt, now), ") ",
                         c.t, "\n"));
    }
    const std::size_t slot = digest_prompt_template.find(claims_slot);
    // Splices the claim lines in place of the marker, keeping the template text on both sides.
    return cat(digest_prompt_template.substr(0, slot), lines,
               digest_prompt_template.substr(slot + claims_slot.size()));
}

Result<std::string> build_digest_prompt(std::string_view claims_json, std::int64_t now) {
    auto claims = parse_claims(claims_json);
    if (!claims) return fail(std::move(claims.error()));
    return build_digest_prompt(*claims, now);
}

json::Read<std::vector<std::uint64_t>> parse_index_array(json::Element answer, std::string_view key) {
    std::vector<std::uint64_t> out;
    auto value = json::find(answer, key);
    if (!value) return out;
    if (value->type() != element_type::ARRAY) return json::read_error(cat("field `", key, "` must be an array"));
    json::Array items = value->get_array().value_unsafe();
    for (auto e : items) {
        std::uint64_t v = 0;
        // simdjson reports integers above INT64_MAX as UINT64 and other integers as INT64, so a
        // negative INT64 is refused. A fraction or exponent form is a DOUBLE and falls to the
        // error branch.
        if (e.type() == element_type::UINT64) {
            v = e.get_uint64().value_unsafe();
        } else if (e.type() == element_type::INT64 && e.get_int64().value_unsafe() >= 0) {
            v = static_cast<std::uint64_t>(e.get_int64().value_unsafe());
        } else {
            return json::read_error(cat("field `", key, "` must contain positive integers"));
        }
        // Zero passes the type test, so it gets its own error.
        if (v == 0) return json::read_error(cat("field `", key, "` contains zero; indices are 1-based"));
        out.push_back(v);
    }
    return out;
}

json::Read<std::vector<std::string>> parse_string_array(json::Element answer, std::string_view key) {
    std::vector<std::string> out;
    auto value = json::find(answer, key);
    if (!value) return out;
    if (value->type() != element_type::ARRAY) return json::read_error(cat("field `", key, "` must be an array"));
    json::Array items = value->get_array().value_unsafe();
    for (auto e : items) {
        if (e.type() != element_type::STRING) return json::read_error(cat("field `", key, "` must contain strings"));
        std::string_view s = e.get_string().value_unsafe();
        // Empty strings are dropped silently rather than refused.
        if (!s.empty()) out.emplace_back(s);
    }
    return out;
}

Result<ParsedDigestResponse> parse_digest_response(std::string_view raw) {
    const std::string_view text = extraction::clean_model_answer(raw);
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(cat("digest response is not valid JSON: ", root.error())));
    if (root->type() != element_type::OBJECT) return fail(Error::parse("digest response must be a JSON object"));

    ParsedDigestResponse out;
    auto identity = json::find(*root, "identity");
    if (!identity || identity->type() != element_type::STRING)
        return fail(Error::parse("digest response missing `identity` string field"));
    // Kept untrimmed, so white space alone passes the non-empty check. assemble_digest_from_llm
    // trims it only in the prompt text.
    out.identity = identity->get_string().value_unsafe();
    if (out.identity.empty()) return fail(Error::parse("digest response `identity` must be non-empty"));

    // Reader errors become Parse errors, checked in the order top indices, recent indices, then
    // project names.
    auto top = parse_index_array(*root, "top_claim_indices");
    if (!top) return fail(Error::parse(std::move(top.error())));
    out.top_claim_indices = std::move(*top);
    auto recent = parse_index_array(*root, "recent_decision_indices");
    if (!recent) return fail(Error::parse(std::move(recent.error())));
    out.recent_decision_indices = std::move(*recent);
    auto names = parse_string_array(*root, "active_project_names");
    if (!names) return fail(Error::parse(std::move(names.error())));
    out.active_project_names = std::move(*names);
    return out;
}

namespace {

json::Read<ParsedDigestResponse> read_parsed(json::Element e) {
    auto m = json::Members::collect(
        e, {"identity", "top_claim_indices", "recent_decision_indices", "active_project_names"});
    if (!m) return std::unexpected(std::move(m.error()));
    ParsedDigestResponse out;
    auto identity = m->str("identity");
    if (!identity) return std::unexpected(std::move(identity.error()));
    out.identity = *identity;
    // One loop fills both index lists through the pointers. Element labels read like
    // "top_claim_indices[2]".
    for (auto [key, target] : {std::pair{"top_claim_indices", &out.top_claim_indices},
                               std::pair{"recent_decision_indices", &out.recent_decision_indices}}) {
        auto items = m->array(key);
        if (!items) return std::unexpected(std::move(items.error()));
        std::size_t i = 0;
        for (auto item : *items) {
            // Zero is not refused here. assemble_digest_from_llm rejects it as out of range.
            auto v = json::as_u64(item, cat(key, "[", i, "]"));
            if (!v) return std::unexpected(std::move(v.error()));
            target->push_back(*v);
            ++i;
        }
    }
    auto names = m->array("active_project_names");
    if (!names) return std::unexpected(std::move(names.error()));
    std::size_t i = 0;
    for (auto item : *names) {
        auto s = json::as_string(item, cat("active_project_names[", i, "]"));
        if (!s) return std::unexpected(std::move(s.error()));
        out.active_project_names.emplace_back(*s);
        ++i;
    }
    return out;
}

}  // namespace

Result<ParsedDigestResponse> parse_parsed_digest_response(std::string_view text) {
    constexpr std::string_view prefix = "invalid ParsedDigestResponse JSON: ";
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(cat(prefix, root.error())));
    auto parsed = read_parsed(*root);
    if (!parsed) return fail(Error::parse(cat(prefix, parsed.error())));
    return std::move(*parsed);
}

Result<Digest> assemble_digest_from_llm(const ParsedDigestResponse& parsed, std::span<const Claim> claims,
                                        std::int64_t now) {
    // Every index is checked before anything is built, so no partial digest is returned. With 5
    // claims, 0 or 6 fails, for example "top_claim_indices index 6 out of range (1..=5)".
    for (auto [key, indices] : {std::pair{"top_claim_indices", &parsed.top_claim_indices},
                                std::pair{"recent_decision_indices", &parsed.recent_decision_indices}})
        for (std::uint64_t index : *indices)
            if (index < 1 || index > claims.size())
                return fail(Error::parse(cat(key, " index ", index, " out of range (1..=", claims.size(), ")")));

    Digest d = digest_frame(claims, claim_facts(claims), now);
    // The model's order and duplicates are kept.
    for (std::uint64_t index : parsed.top_claim_indices) d.top_claims.push_back(digest_claim(claims[index - 1], now));
    for (std::uint64_t index : parsed.recent_decision_indices)
        d.recent_decisions.push_back(digest_claim(claims[index - 1], now));
    // Project names are taken as given and not checked against the claims.
    d.active_projects = parsed.active_project_names;
    d.identity = parsed.identity;

    // The section separators are written whatever precedes them.
    std::string& text = d.prompt_text;
    // The prompt text trims the identity, but d.identity keeps it as parsed. For example, "You are
    // X." with one top claim gives "You are X.\n\nKey facts:\n- …\n".
    text.append(trim_white_space(parsed.identity));
    if (!d.top_claims.empty()) {
        text.append("\n\nKey facts:\n");
        for (const auto& c : d.top_claims) text.append(cat("- ", c.text, "\n"));
    }
    if (!d.recent_decisions.empty()) {
        text.append("\nRecent decisions:\n");
        for (const auto& c : d.recent_decisions) text.append(cat("- ", c.text, "\n"));
    }
    if (!d.active_projects.empty()) {
        text.append("\nActive projects: ");
        join_names(text, d.active_projects);
        text.push_back('\n');
    }
    finish_prompt_text(text);
    return d;
}

Result<Digest> assemble_digest_from_llm(std::string_view parsed_json, std::string_view claims_json,
                                        std::int64_t now) {
    // The answer is read before the claims, so its error is reported first.
    auto parsed = parse_parsed_digest_response(parsed_json);
    if (!parsed) return fail(std::move(parsed.error()));
    auto claims = parse_claims(claims_json);
    if (!claims) return fail(std::move(claims.error()));
    return assemble_digest_from_llm(*parsed, *claims, now);
}

// ---- JSON ------------------------------------------------------------------------------

namespace {

void write_digest_claims(json::Writer& w, const std::vector<DigestClaim>& items) {
    w.begin_array();
    for (const auto& c : items) {
        w.begin_object();
        w.key("text").string(c.text);
        w.key("category").string(claims::to_token(c.category));
        w.key("confidence").number(c.confidence);
        w.key("age").string(c.age);
        w.end_object();
    }
    w.end_array();
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
}

}  // namespace

void write_digest(json::Writer& w, const Digest& d) {
    w.begin_object();
    // Members are written in Digest's declared order and none is skipped, even when empty or zero.
    w.key("version").unsigned_integer(d.version);
    w.key("compiled_at").string(d.compiled_at);
    w.key("fact_count").unsigned_integer(d.fact_count);
    w.key("entity_count").unsigned_integer(d.entity_count);
    w.key("contradiction_count").unsigned_integer(d.contradiction_count);
    w.key("identity").string(d.identity);
    w.key("top_claims");
    write_digest_claims(w, d.top_claims);
    w.key("recent_decisions");
    write_digest_claims(w, d.recent_decisions);
    w.key("active_projects");
    write_strings(w, d.active_projects);
    w.key("active_contradictions").unsigned_integer(d.active_contradictions);
    w.key("prompt_text").string(d.prompt_text);
    w.end_object();
}

void write_parsed_digest_response(json::Writer& w, const ParsedDigestResponse& p) {
    w.begin_object();
    w.key("identity").string(p.identity);
    w.key("top_claim_indices").begin_array();
    for (auto v : p.top_claim_indices) w.unsigned_integer(v);
    w.end_array();
    w.key("recent_decision_indices").begin_array();
    for (auto v : p.recent_decision_indices) w.unsigned_integer(v);
    w.end_array();
    w.key("active_project_names");
    write_strings(w, p.active_project_names);
    w.end_object();
}

std::expected<std::string, std::string> to_json(const Digest& d) {
    json::Writer w;
    write_digest(w, d);
    // The only failure is the writer's reason from finish().
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const ParsedDigestResponse& p) {
    json::Writer w;
    write_parsed_digest_response(w, p);
    return std::move(w).finish();
}

}  // namespace kc::digest
