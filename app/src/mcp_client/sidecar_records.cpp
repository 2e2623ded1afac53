/*
 * Turns the JSON a sidecar verb prints into a record of fixed shape, and builds the record for a
 * verb that failed. Each record kind is a static list of named members, each with a kind.
 * read_record parses the text while a callback notes repeated top-level keys. It then walks the
 * list in order, taking each member by name from an object or by position from an array, and
 * checks it with check_member. The result holds every listed member in list order, with null where
 * the answer gave none; failed_record builds the same shape with no answer at all.
 */
#include "mcp_client/sidecar_records.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>

#include "common/json_limits.h"

namespace corvid::mcp_client {
namespace {

using Kind = RecordMember::Kind;

// A member's value checked against its kind; the text of the mismatch.
std::optional<std::string> check_member(const RecordMember& member, const IpcJson& value) {
    // Bool is checked before the null pass below, so a null `ok` is refused while a null in any
    // other member is accepted.
    if (member.kind == Kind::Bool) {
        if (!value.is_boolean()) return fmt::format("invalid type: `{}` must be a boolean", member.name);
        return std::nullopt;
    }
    if (value.is_null() || member.kind == Kind::Any) return std::nullopt;
    switch (member.kind) {
        case Kind::U32:
            // Only an integer held as unsigned passes: 3.0 is a float and -1 is signed, so both
            // are refused; 4294967296 passes the first test but is over the 32-bit maximum.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 4294967295u)
                return fmt::format("invalid value: `{}` must be an unsigned 32-bit integer, got {}", member.name,
                                   value.dump());
            break;
        case Kind::List:
            if (!value.is_array()) return fmt::format("invalid type: `{}` must be an array", member.name);
            break;
        case Kind::Text:
            if (!value.is_string()) return fmt::format("invalid type: `{}` must be a string", member.name);
            break;
        default: break;
    }
    return std::nullopt;
}

}  // namespace

// Each list is built once, on the first call, and returned by reference. Its order fixes both the
// member order of the output record and the positions of the array form; for example, the scan
// record has seven members.
const RecordKind& mcp_scan_record() {
    static const RecordKind k{
        {"ok", Kind::Bool},           {"config_servers", Kind::List}, {"folder_servers", Kind::List},
        {"http_servers", Kind::List}, {"total", Kind::U32},           {"scan_ms", Kind::U32},
        {"error", Kind::Text}};
    return k;
}

const RecordKind& mcp_discovery_record() {
    static const RecordKind k{
        {"ok", Kind::Bool}, {"server_info", Kind::Any}, {"tools", Kind::List}, {"error", Kind::Text}};
    return k;
}

const RecordKind& mcp_call_record() {
    static const RecordKind k{{"ok", Kind::Bool}, {"result", Kind::Any}, {"error", Kind::Text}};
    return k;
}

const RecordKind& test_pipeline_record() {
    static const RecordKind k{{"ok", Kind::Bool}, {"injected", Kind::U32}, {"pairs", Kind::U32}, {"error", Kind::Text}};
    return k;
}

const RecordKind& get_traces_record() {
    static const RecordKind k{{"ok", Kind::Bool}, {"traces", Kind::List}, {"count", Kind::U32}, {"error", Kind::Text}};
    return k;
}

Result<IpcJson> read_record(const RecordKind& kind, std::string_view text) {
    // A repeated member of the answer itself (depth 1 of an object at the
    // top) is refused; the reader alone would keep the last one.
    std::optional<std::string> repeated;
    std::set<std::string> seen;
    // Returning true keeps every parsed value, so the callback only watches. Only depth-1 keys
    // count: {"result":{"a":1,"a":2}} still reads and keeps a:2, while {"ok":true,"ok":true} is
    // refused.
    IpcJson::parser_callback_t watch = [&](int depth, IpcJson::parse_event_t event, IpcJson& parsed) {
        if (event == IpcJson::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            // Only the first repeated name is kept, for the message.
            if (!seen.insert(name).second && !repeated) repeated = name;
        }
        return true;
    };
    // An MCP server's answer passes through whole: one nested too deep to
    // be copied and written out again is refused before it is read.
    if (corvid::json::nested_too_deep(text)) return make_error(std::string(corvid::json::too_deep_message));
    IpcJson answer;
    try {
        // A syntax error, such as two objects in a row or text that is not JSON, becomes the error
        // text.
        answer = IpcJson::parse(text, watch);
    } catch (const IpcJson::exception& e) {
        return make_error(e.what());
    }
    // This is checked only after a successful parse, so a syntax error is reported before a
    // repeat.
    if (repeated) return make_error(fmt::format("duplicate field `{}`", *repeated));

    IpcJson record = IpcJson::object();
    if (answer.is_object()) {
        // Only listed names are looked up, so unknown members of the answer drop out.
        for (const RecordMember& member : kind) {
            auto it = answer.find(std::string(member.name));
            if (it == answer.end()) {
                // Only the Bool member, `ok`, must be present; every other missing member becomes
                // null.
                if (member.kind == Kind::Bool) return make_error(fmt::format("missing field `{}`", member.name));
                record[std::string(member.name)] = nullptr;
                continue;
            }
            if (auto bad = check_member(member, *it)) return make_error(*bad);
            record[std::string(member.name)] = *it;
        }
        return record;
    }
    if (answer.is_array()) {
        // The array form has no names, so its length must equal the list's. For the pipeline
        // record, [true,5,2,null] gives ok true, injected 5, pairs 2 and error null.
        if (answer.size() != kind.size())
            return make_error(
                fmt::format("invalid length {}, expected an array of {} elements", answer.size(), kind.size()));
        for (std::size_t i = 0; i < kind.size(); ++i) {
            if (auto bad = check_member(kind[i], answer[i])) return make_error(*bad);
            record[std::string(kind[i].name)] = answer[i];
        }
        return record;
    }
    // A number, string, bool or null at the top is neither form.
    return make_error("invalid type: expected an object");
}

// Needs no answer: Bool members become false, Text members carry the error, and the rest become
// null. For the scan record that is `ok` false, five nulls, then `error`.
IpcJson failed_record(const RecordKind& kind, const std::string& error) {
    IpcJson record = IpcJson::object();
    for (const RecordMember& member : kind) {
        if (member.kind == Kind::Bool)
            record[std::string(member.name)] = false;
        else if (member.kind == Kind::Text)
            record[std::string(member.name)] = error;
        else
            record[std::string(member.name)] = nullptr;
    }
    return record;
}

}  // namespace corvid::mcp_client
