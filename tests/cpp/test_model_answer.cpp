// The shared code-fence rule of model-answer parsers.
#include <string>

#include "check.hpp"
#include "extraction/model_answer.hpp"

using namespace kc::extraction;

KC_TEST(code_fence_rule) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"[1]", "[1]"},
        {"```json\n[1]\n```", "[1]"},
        {"```\n{\"a\":1}```", "{\"a\":1}"},
        {"```json\n[1]\n\t \n```", "[1]"},
        {"```json\n[1]", "[1]"},              // no closing fence
        {"```[1]```", "```[1]```"},           // one line: the opening fence stays
        {"```", "```"},
        {"``", "``"},
        {"```\n``", "``"},                    // remainder shorter than a fence
        {"```\n```", ""},
        {"```json\n[1]\n\u3000```", "[1]"},   // Unicode white space before the fence
        {"[1]\n```", "[1]\n```"},             // a trailing fence alone is kept
    };
    for (const auto& c : cases) CHECK_EQ(std::string(strip_code_fences(c.in)), std::string(c.out));
    CHECK_EQ(std::string(clean_model_answer("  \n```json\n[1]\n```\n ")), std::string("[1]"));
}
