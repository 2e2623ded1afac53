// get-traces [--db PATH] [--limit N]: the newest records of the store.
#include <fmt/format.h>

#include "store/trace_store.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

using json = nlohmann::json;

// The file is looked for first, so a missing store is answered as an empty list without opening
// anything.
json get_traces(const std::filesystem::path& db, std::uint32_t limit) {
    std::error_code ec;
    if (!std::filesystem::exists(db, ec)) {
        // exists itself failing is an error answer, not an empty one.
        if (ec)
            return {{"ok", false},
                    {"traces", nullptr},
                    {"count", nullptr},
                    {"error", fmt::format("cannot read {}: {}", db.string(), ec.message())}};
        return {{"ok", true}, {"traces", json::array()}, {"count", 0}, {"error", nullptr}};
    }
    auto store = TraceStore::open(db, TraceStore::Mode::ReadOnly);
    if (!store) {
        return {{"ok", false},
                {"traces", nullptr},
                {"count", nullptr},
                {"error", fmt::format("cannot read the trace store {}: {}", db.string(), store.error())}};
    }
    // The records recent gives for `limit`; a failure here is reported like a failed open.
    auto rows = (*store)->recent(limit);
    if (!rows) {
        return {{"ok", false},
                {"traces", nullptr},
                {"count", nullptr},
                {"error", fmt::format("cannot read the trace store {}: {}", db.string(), rows.error())}};
    }
    json traces = json::array();
    for (auto& r : *rows) traces.push_back(std::move(r));
    // count is the number of records returned, not the size of the store.
    auto n = traces.size();
    return {{"ok", true}, {"traces", std::move(traces)}, {"count", n}, {"error", nullptr}};
}

int get_traces_verb(const Args& args) {
    auto flags = parse_flags(args, {{"db"}, {"limit"}});
    if (!flags) return fail_one_shot({"traces", "count"}, "get-traces: " + flags.error());
    auto limit = parse_u32(flags->get("limit"));
    // A --limit that was given but does not parse is refused; with none given, 300 is used.
    if (flags->has("limit") && !limit)
        return fail_one_shot({"traces", "count"}, "get-traces: --limit must be a whole number");
    auto db = store_path(*flags);
    // store_path fails when there is neither --db nor an application data folder.
    if (!db) return fail_one_shot({"traces", "count"}, "get-traces: no --db given and no application data folder");
    return answer(get_traces(*db, limit.value_or(300)));
}

}  // namespace corvid::sidecar
