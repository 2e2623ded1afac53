#include "client/transport.h"

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "common/json_limits.h"

namespace corvid::sidecar::mcp {

namespace {

using json = nlohmann::json;

// The error answer that stands in for a message nested too deep to be walked.
json too_deep_stand_in(const json& m) {
    json out = {
        {"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error",
         {{"code", -32700}, {"message", fmt::format("the server's message is {}", corvid::json::too_deep_message)}}}};
    if (m.is_object()) {
        if (auto id = m.find("id"); id != m.end() && id->is_primitive()) out["id"] = *id;
    }
    common::log_line(fmt::format("a message from the server is {}", corvid::json::too_deep_message));
    return out;
}

}  // namespace

std::string answer_too_large_text() { return fmt::format("answer larger than {} bytes", max_answer_bytes); }

bool deliver(std::string_view text, const OnMessage& on) {
    // nlohmann reads any depth with a stack of its own; only what is then
    // walked must stay within the limit.
    const bool too_deep = corvid::json::nested_too_deep(text);
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        common::log_line("skipped a line from the server that is not JSON");
        return false;
    }
    auto one = [&](const json& m) {
        if (too_deep && corvid::json::nested_too_deep(m, corvid::json::max_json_depth - 1))
            return on(too_deep_stand_in(m));
        return on(m);
    };
    bool done = false;
    if (doc.is_array()) {
        for (const auto& m : doc) done = one(m) || done;
    } else if (too_deep) {
        done = on(too_deep_stand_in(doc));
    } else {
        done = on(doc);
    }
    return done;
}

}  // namespace corvid::sidecar::mcp
