// The canonical system prompts of the extraction steps. Every client sends
// the same instructions, so each prompt is one constant text, returned
// unchanged on every call; none ends in a line feed.
#pragma once

#include <string_view>

namespace kc::extraction {

// The per-turn extraction prompt (Memory Taxonomy v1, topic-anchored, with
// the filter of requests about the product itself). Also the base prompt
// that smart import prefixes with a user profile. Never fails.
std::string_view extraction_system_prompt();

// The pre-compaction extraction prompt: the same skeleton, more inclusive
// (importance floor 5), with a section on reading any format. Never fails.
std::string_view compaction_system_prompt();

// The end-of-conversation debrief prompt. It holds the placeholder line
// `{already_stored_facts}`, which the host replaces with the facts stored
// during the conversation. Never fails.
std::string_view debrief_system_prompt();

}  // namespace kc::extraction
