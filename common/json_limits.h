#pragma once

// How deep JSON from outside (a posted body, a captured message, a server's
// answer, a client's configuration file) may nest.
//
// nlohmann's parser and its destructor keep their own stacks, but its
// serializer, its copies and its comparisons recurse once per level: a value
// nested 60,000 deep takes a thread's whole 8 MiB stack. Every reader of
// outside JSON refuses or sets aside a value nested deeper than the limit,
// before anything walks it. 512 levels are far more than any real MCP
// message or client file holds, and far below the depth (about 25,000
// levels) at which a recursive walk exhausts the stack.

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::json {

inline constexpr std::size_t max_json_depth = 512;

// "nested deeper than 512 levels": the error for such a value.
inline constexpr std::string_view too_deep_message = "nested deeper than 512 levels";

// Whether `text` nests arrays and objects deeper than `limit` (`[]` is one
// level, `[[]]` two, a plain value none). Reads the text once, without
// recursion; brackets inside strings do not count. It does not check that
// the text is JSON, and stops at the first level past the limit.
bool nested_too_deep(std::string_view text, std::size_t limit = max_json_depth);

// The same for a parsed value (any nlohmann document type), walked with a
// stack of its own; it stops at the first level past the limit.
template <class Json>
requires nlohmann::detail::is_basic_json<Json>::value bool nested_too_deep(const Json& value,
                                                                           std::size_t limit = max_json_depth) {
    if (!value.is_structured()) return false;
    // Each entry: a container, and the depth at which it stands.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        for (const auto& item : *at) {
            if (item.is_structured()) pending.emplace_back(&item, depth + 1);
        }
    }
    return false;
}

// nlohmann's parse of outside text, refused when it nests too deep: the
// document, or a discarded value when the text is not JSON or is nested
// deeper than the limit (as Json::parse(text, nullptr, false) answers).
template <class Json = nlohmann::json>
Json parse_or_discarded(std::string_view text) {
    if (nested_too_deep(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace corvid::json
