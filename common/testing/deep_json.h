#pragma once

// JSON nested to a chosen depth: the cases every reader of outside JSON is
// tried with.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_limits.h"

namespace corvid::testing {

enum class Nest { arrays, objects };

// A value `depth` levels deep (at least 1): "[[…]]", or {"a":{"a":…{}}}.
inline std::string nested(std::size_t depth, Nest kind) {
    std::string out;
    if (kind == Nest::arrays) {
        out.append(depth, '[');
        out.append(depth, ']');
        return out;
    }
    out.reserve(depth * 6);
    for (std::size_t i = 1; i < depth; ++i) out += R"({"a":)";
    out += "{}";
    out.append(depth - 1, '}');
    return out;
}

// A JSON-RPC message whose document is `depth` levels deep in all, its
// deepest value under `params`, `result`, `error` or a key of no meaning.
struct DeepCase {
    std::string name;
    std::string text;
    std::size_t depth;
    bool too_deep() const { return depth > json::max_json_depth; }
};

inline DeepCase deep_message(std::string_view where, std::size_t depth, Nest kind) {
    const char* kind_name = kind == Nest::arrays ? "arrays" : "objects";
    std::string text;
    if (where == "params") {
        text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}}})", nested(depth - 1, kind));
    } else if (where == "result") {
        text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{}}})", nested(depth - 1, kind));
    } else if (where == "error") {
        text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":-32000,"message":"m","data":{}}}}})",
                           nested(depth - 2, kind));
    } else {
        text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"ping","x_extra":{}}})", nested(depth - 1, kind));
    }
    return {fmt::format("{} {} deep in {}", depth, kind_name, where), std::move(text), depth};
}

// The table: the whole message at the limit, one level past it, and
// 100,000 levels deep; arrays and objects; in each of the four places.
inline std::vector<DeepCase> deep_message_cases() {
    std::vector<DeepCase> out;
    for (std::size_t depth : {json::max_json_depth, json::max_json_depth + 1, std::size_t{100000}}) {
        for (Nest kind : {Nest::arrays, Nest::objects}) {
            for (std::string_view where : {"params", "result", "error", "x_extra"})
                out.push_back(deep_message(where, depth, kind));
        }
    }
    return out;
}

}  // namespace corvid::testing
