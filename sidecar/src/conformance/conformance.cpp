/*
 * Checks captured MCP traffic record by record: each raw envelope is parsed, checked alone against
 * JSON-RPC 2.0 (check_envelope, check_error), then followed within its session, where requests are
 * kept per side by id, responses are matched to waiting requests, the life cycle phase moves on,
 * and tools/list results set the tool names later tools/call requests are checked against.
 * Findings build up with running error and warning counts and are trimmed to the earliest
 * `max_findings` in time order. Records must be added in time order for the pairing and phase
 * rules to hold. report() runs finish, which turns requests still waiting into warnings and builds
 * the JSON report; check_conformance feeds every stored record through one check.
 */
#include "conformance/conformance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_limits.h"
#include "mcp_protocol.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;

using mcp_protocol::known_versions;
// check_version's message formats exactly known_versions[0] to [3], so a change in the count must
// change that format string too.
static_assert(known_versions.size() == 4, "the protocol-version finding names each known version");

// The error codes JSON-RPC itself defines inside its reserved range.
constexpr std::array<std::int64_t, 5> json_rpc_codes = {-32700, -32600, -32601, -32602, -32603};

// Only errors fail the check (finish reports passed when errors is zero); warnings are counted
// apart.
enum class Severity { error, warning };

// `code` is always a string literal in this file, so the pointer outlives the finding; the session
// id is copied into each finding.
struct Finding {
    double ts;
    std::int64_t trace_id;
    std::uint64_t seq;  // the order found, for findings of one record
    Severity severity;
    const char* code;
    std::string message;
    std::optional<std::string> session_id;
};

// Orders by time, then record, then seq. seq comes from one counter over all findings, so no two
// findings compare equal, and nth_element and the unstable sort in keep_first always give the same
// order.
bool before(const Finding& a, const Finding& b) {
    return std::tie(a.ts, a.trace_id, a.seq) < std::tie(b.ts, b.trace_id, b.seq);
}

// A value's JSON type, as a finding names it.
const char* type_name(const json& v) {
    // Signed and unsigned integers both read "an integer", so an id of 1.5 is told apart as "a
    // number with a fraction"; any other kind falls to the default.
    switch (v.type()) {
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a number with a fraction";
        case json::value_t::null: return "null";
        default: return "not a value";
    }
}

// A JSON value for a finding's message, shortened.
std::string shown(const json& v) {
    // With the replace handler, invalid UTF-8 inside strings is replaced instead of making dump
    // throw.
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    // Longer text is cut to 77 bytes plus "...", 80 in all. text[n] is the first byte dropped;
    // while it is a UTF-8 continuation byte (10xxxxxx), the cut steps back, so no character is
    // split.
    if (text.size() > 80) {
        std::size_t n = 77;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        text = text.substr(0, n) + "...";
    }
    return text;
}

// Side 0 is the client; any other value names the server.
const char* sender_name(int side) { return side == 0 ? "client" : "server"; }

// An id as the records key it (msg_id): a string as it is, else its JSON text.
std::string id_key(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// A pointer into `object`, valid while it lives, or null when the key is absent.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Null (an absent member) counts as not text.
bool is_text(const json* v) { return v && v->is_string(); }

}  // namespace

// All state of one check, kept behind ConformanceCheck's pointer.
struct ConformanceCheck::State {
    // A request a session has seen. Its id stays taken for the rest of the
    // check (a later request may not use it again), and it waits until it is
    // answered. Kept small: a store can hold millions of requests, all of
    // which the check remembers until its end.
    struct Request {
        std::int64_t trace_id;
        double ts;
        std::uint32_t method;  // in `methods`
        // Set on each new request; a response clears it, so a second answer to the same id is an
        // unknown-response, and finish reports those still set.
        bool waiting;
        bool continues_list;  // a tools/list with a cursor: its tools add to the list
    };
    // The requests of one side by id. Most ids are integers, kept as numbers;
    // any other id by its text.
    struct Requests {
        std::unordered_map<std::int64_t, Request> by_number;
        std::unordered_map<std::string, Request> by_text;

        // The key goes through as_number first, so an integer id 7 and a string id "7" (both keyed
        // "7" by id_key) find the same request. Lookup only: nothing is inserted.
        Request* find(const std::string& key) {
            if (auto n = as_number(key)) {
                auto it = by_number.find(*n);
                return it == by_number.end() ? nullptr : &it->second;
            }
            auto it = by_text.find(key);
            return it == by_text.end() ? nullptr : &it->second;
        }
        // The request of this id, and whether the id is new.
        std::pair<Request*, bool> take(const std::string& key) {
            // try_emplace leaves an existing Request as it is and returns it with fresh false, so
            // request() can report the duplicate and then overwrite it.
            if (auto n = as_number(key)) {
                auto [it, fresh] = by_number.try_emplace(*n);
                return {&it->second, fresh};
            }
            auto [it, fresh] = by_text.try_emplace(key);
            return {&it->second, fresh};
        }
        // Numbers come back as text through to_string, which as_number guarantees is the key they
        // came from; map order is unspecified, so finish relies on keep_first's sort.
        template <class Fn>
        void each_waiting(Fn&& fn) const {
            for (const auto& [n, r] : by_number) {
                if (r.waiting) fn(std::to_string(n), r);
            }
            for (const auto& [key, r] : by_text) {
                if (r.waiting) fn(key, r);
            }
        }
        // A key that is an integer's own text (so that the number gives the
        // same text back).
        static std::optional<std::int64_t> as_number(const std::string& key) {
            // Only canonical integer text becomes a number: "7" gives 7 and "-12" gives -12, while
            // "007", "-0", "-", "1.5", "+3" and text beyond the int64 range give nullopt and are
            // kept by text instead.
            const char* p = key.data();
            const char* end = p + key.size();
            const char* digits = p + (p != end && *p == '-');
            // digits != p means a sign came first, so "-0" is rejected while "0" alone passes; a
            // leading zero followed by more digits is rejected either way.
            if (digits == end || (*digits == '0' && (end - digits > 1 || digits != p))) return std::nullopt;
            std::int64_t n = 0;
            auto [at, ec] = std::from_chars(p, end, n);
            if (ec != std::errc() || at != end) return std::nullopt;
            return n;
        }
    };
    // What the check knows of one session so far. Index 0 is the client's
    // side (client->server), 1 the server's.
    struct Session {
        // Indexed by the side that sent the request; a response looks in the other side's map.
        Requests requests[2];
        // Moves forward only: before to initializing on the client's initialize, to answered when
        // the server answers it, to ready on the client's notifications/initialized (from any
        // phase).
        enum class Phase { before, initializing, answered, ready } phase = Phase::before;
        // Set after the client's first request of any kind, so initialize-first is judged once, on
        // that request.
        bool client_requested = false;
        // Keeps initialized-missing to one finding per session.
        bool told_initialized_missing = false;
        // Until a tools/list result is seen, tools/call names go unchecked.
        bool has_tool_list = false;
        std::unordered_set<std::string> tools;
    };

    // The record being checked.
    struct Current {
        // Both pointers are set by add and valid only while it runs; finish uses find_at with
        // stored values instead.
        const CheckedMessage* message;
        const std::optional<std::string>* session_id;
    };

    // Keyed by the session id's text; every record without a session id shares one key.
    std::unordered_map<std::string, Session> sessions;
    // Keeps the optional so findings show null for records that had no session id, and survives
    // finish's clearing of `sessions`.
    std::unordered_map<std::string, std::optional<std::string>> session_ids;  // for the findings of the end
    // The requests' method names, each once.
    std::vector<std::string> methods;
    // Maps each method name to its index in `methods`, so a Request holds four bytes instead of a
    // string; the name comes back from methods[index].
    std::unordered_map<std::string, std::uint32_t> method_index;
    std::vector<Finding> findings;
    // errors and warnings count every finding, also those keep_first drops; skipped counts records
    // without a raw envelope.
    std::uint64_t errors = 0, warnings = 0, skipped = 0, seq = 0;
    Current current{};

    // Stamps the finding with the current record's time, record id and session.
    void find(Severity severity, const char* code, std::string message) {
        const CheckedMessage& m = *current.message;
        find_at(m.ts, m.trace_id, *current.session_id, severity, code, std::move(message));
    }

    void find_at(double ts, std::int64_t trace_id, const std::optional<std::string>& session_id, Severity severity,
                 const char* code, std::string message) {
        (severity == Severity::error ? errors : warnings) += 1;
        // Once 4 * max_findings (4000) findings build up they are cut back to the earliest 1000,
        // so memory stays bounded and a trim runs about every 3000 findings.
        findings.push_back({ts, trace_id, seq++, severity, code, std::move(message), session_id});
        // Only the first findings in time order are kept.
        if (findings.size() >= 4 * max_findings) keep_first();
    }

    // Leaves at most max_findings findings, the earliest by before, sorted. nth_element puts the
    // 1000 smallest first without sorting all, say, 4000.
    void keep_first() {
        if (findings.size() <= max_findings) {
            std::sort(findings.begin(), findings.end(), before);
            return;
        }
        std::nth_element(findings.begin(), findings.begin() + max_findings, findings.end(), before);
        findings.resize(max_findings);
        std::sort(findings.begin(), findings.end(), before);
    }

    void add(const CheckedMessage& m) {
        // A record without its own raw text changes no state: no session is created and no rule
        // sees it.
        if (!m.raw) {
            ++skipped;
            return;
        }
        // The session id is copied, once per session, into session_ids, and `current` points there
        // for findings of this record.
        const std::string key = m.session_id ? std::string(*m.session_id) : std::string();
        auto [ids, fresh] = session_ids.try_emplace(key);
        if (fresh && m.session_id) ids->second = std::string(*m.session_id);
        current = {&m, &ids->second};
        Session& session = sessions[key];
        // An unknown or missing direction gives -1: the envelope is still checked, but the message
        // is not followed within its session.
        const int side = !m.direction                       ? -1
                         : *m.direction == "client->server" ? 0
                         : *m.direction == "server->client" ? 1
                                                            : -1;

        // A message nested too deep is not walked: its record, like that of
        // a message cut short, still says what it was.
        const bool too_deep = corvid::json::nested_too_deep(*m.raw);
        // Parsing without exceptions yields a discarded value on bad input, which the next test
        // catches together with a message too deep to walk.
        json doc = too_deep ? json(json::value_t::discarded) : json::parse(*m.raw, nullptr, false);
        // A record whose extra_json holds "truncated_from" was cut on capture, so its bad parse is
        // no fault and its columns stand in for it.
        if (doc.is_discarded()) {
            // A message too large to keep whole: its record still says what
            // it was, so it takes part in the session's order and pairing.
            if (too_deep || (m.extra_json && m.extra_json->find("\"truncated_from\":") != std::string_view::npos)) {
                follow_cut(session, side, m);
            } else {
                find(Severity::error, "envelope", "the message is not JSON");
            }
            return;
        }
        // A message that is no message at all is not followed, so it pairs with nothing.
        if (!check_envelope(doc)) return;
        if (side >= 0) follow(session, side, doc);
    }

    // The rules on one message alone; false when it is no message at all.
    bool check_envelope(const json& doc) {
        // A version fault is reported but does not stop the checks; only a non-object or a message
        // of no kind returns false.
        if (!doc.is_object()) {
            find(Severity::error, "envelope", fmt::format("the message is {}, not a JSON object", type_name(doc)));
            return false;
        }
        const json* version = member(doc, "jsonrpc");
        if (!version) {
            find(Severity::error, "jsonrpc-version", "the message has no `jsonrpc` member");
        } else if (!version->is_string() || *version != "2.0") {
            find(Severity::error, "jsonrpc-version", fmt::format("`jsonrpc` is {}, not \"2.0\"", shown(*version)));
        }
        const json* method = member(doc, "method");
        const json* result = member(doc, "result");
        const json* error = member(doc, "error");
        const json* id = member(doc, "id");
        if (!method && !result && !error) {
            find(Severity::error, "envelope", "the message has neither `method` nor `result` or `error`");
            return false;
        }
        // A `method` member makes the message a request or notification even if `result` or
        // `error` is there too.
        if (method) {
            if (!method->is_string()) {
                find(Severity::error, "method-type", fmt::format("`method` is {}, not a string", type_name(*method)));
            }
            if (const json* params = member(doc, "params"); params && !params->is_object() && !params->is_array()) {
                find(Severity::error, "params-type",
                     fmt::format("`params` is {}, not an object or an array", type_name(*params)));
            }
            // A null id on a request is reported here too; follow then does not track it.
            if (id && !id->is_string() && !id->is_number_integer()) {
                find(
                    Severity::error, "id-type",
                    fmt::format("the request's id is {} ({}), not a string or an integer", type_name(*id), shown(*id)));
            }
            return true;
        }
        // Both checks run, so a response with both members and a bad `error` gives two findings.
        if (result && error) find(Severity::error, "result-and-error", "the response has both `result` and `error`");
        if (error) check_error(*error);
        if (!id) {
            find(Severity::error, "id-type", "the response has no id");
        } else if (id->is_null() ? !(error && !result) : !id->is_string() && !id->is_number_integer()) {
            find(Severity::error, "id-type",
                 id->is_null() ? "the response's id is null, which only an error response may have"
                               : fmt::format("the response's id is {} ({}), not a string or an integer", type_name(*id),
                                             shown(*id)));
        }
        return true;
    }

    void check_error(const json& error) {
        const json* code = error.is_object() ? member(error, "code") : nullptr;
        const json* message = error.is_object() ? member(error, "message") : nullptr;
        // However many parts are wrong, one finding names the first: not an object, then no
        // integer code, then no string message.
        if (!error.is_object() || !code || !code->is_number_integer() || !is_text(message)) {
            std::string why = !error.is_object() ? fmt::format("`error` is {}, not an object", type_name(error))
                              : !code || !code->is_number_integer() ? std::string("`error` has no integer `code`")
                                                                    : std::string("`error` has no string `message`");
            find(Severity::error, "error-object", std::move(why));
            return;
        }
        const auto n = code->get<std::int64_t>();
        // Codes -32768 to -32100 other than the five listed warn: -32500 warns, -32603 does not,
        // and -32000 lies outside the range.
        if (n >= -32768 && n <= -32100 &&
            std::find(json_rpc_codes.begin(), json_rpc_codes.end(), n) == json_rpc_codes.end()) {
            find(Severity::warning, "reserved-error-code",
                 fmt::format("error code {} is in JSON-RPC's reserved range but is none of its own codes", n));
        }
    }

    // The rules on a message within its session: ids, answers, the life
    // cycle and the tools.
    void follow(Session& session, int side, const json& doc) {
        const json* method = member(doc, "method");
        const json* id = member(doc, "id");
        if (method) {
            // A method that is not a string was reported by check_envelope; such a message is not
            // tracked.
            if (!method->is_string()) return;
            const std::string& name = method->get_ref<const std::string&>();
            const json* params = member(doc, "params");
            if (!id) {
                notification(session, side, name);
                return;
            }
            // A request with a null id is not tracked, so no answer is expected for it.
            if (id->is_null()) return;
            // A non-null cursor marks a tools/list as a continuation, whose tools add to the list
            // instead of replacing it.
            const json* cursor = params && params->is_object() ? member(*params, "cursor") : nullptr;
            request(session, side, id_key(*id), name, cursor && !cursor->is_null());
            if (side == 0) check_client_request(session, name, params);
            return;
        }
        // A response without an id or with a null one (such as a parse error's answer) pairs with
        // nothing.
        if (!id || id->is_null()) return;
        const json* result = member(doc, "result");
        // Error responses also clear the waiting request; only a result without an error has its
        // content checked.
        if (auto answered = response(session, side, id_key(*id)); answered && result && !member(doc, "error")) {
            check_result(session, *answered, *result);
        }
    }

    // A cut message, from its record's columns.
    void follow_cut(Session& session, int side, const CheckedMessage& m) {
        // Only the record's method and msg_id columns are known, so no cursor is seen and params
        // are passed as null, which skips check_client_request's own checks; the life cycle rules
        // in request still apply.
        if (side < 0) return;
        if (m.method) {
            if (!m.msg_id) {
                notification(session, side, std::string(*m.method));
                return;
            }
            request(session, side, std::string(*m.msg_id), std::string(*m.method), false);
            if (side == 0) check_client_request(session, std::string(*m.method), nullptr);
        } else if (m.msg_id) {
            (void)response(session, side, std::string(*m.msg_id));
        }
    }

    void notification(Session& session, int side, const std::string& name) {
        // Only the client's notifications/initialized matters, and it sets ready whatever the
        // phase was.
        if (side == 0 && name == "notifications/initialized") session.phase = Session::Phase::ready;
    }

    // A reused id is reported, then its entry is overwritten by the new request, which waits for
    // its own answer.
    void request(Session& session, int side, const std::string& key, const std::string& name, bool continues_list) {
        auto [request, fresh] = session.requests[side].take(key);
        if (!fresh) {
            find(Severity::error, "duplicate-request-id",
                 fmt::format("request id {} was used before by the {} in this session", key, sender_name(side)));
        }
        const CheckedMessage& m = *current.message;
        *request = Request{m.trace_id, m.ts, method_number(name), true, continues_list};
        // The server's requests are kept only for pairing; the life cycle rules apply to the
        // client's.
        if (side != 0) return;
        using Phase = Session::Phase;
        // A second initialize, once past before, does not move the phase back.
        if (name == "initialize") {
            if (session.phase == Phase::before) session.phase = Phase::initializing;
        } else if (!session.client_requested) {
            find(Severity::error, "initialize-first",
                 fmt::format("the client's first request is {}, not initialize", name));
        } else if (name != "ping" && session.phase == Phase::initializing) {
            find(Severity::warning, "request-before-init",
                 fmt::format("{} was sent before the server answered initialize", name));
        } else if (name != "ping" && session.phase == Phase::answered && !session.told_initialized_missing) {
            session.told_initialized_missing = true;
            find(Severity::error, "initialized-missing",
                 fmt::format("{} was sent before the client's notifications/initialized", name));
        }
        session.client_requested = true;
    }

    // The index is the name's position in `methods`: "initialize" first gives 0, then "tools/list"
    // 1, and "initialize" again 0.
    std::uint32_t method_number(const std::string& name) {
        auto [it, fresh] = method_index.try_emplace(name, static_cast<std::uint32_t>(methods.size()));
        if (fresh) methods.push_back(name);
        return it->second;
    }

    // Only object params are looked into; tools/call names are checked only after the session saw
    // a tools/list result.
    void check_client_request(Session& session, const std::string& name, const json* params) {
        if (!params || !params->is_object()) return;
        if (name == "initialize") {
            if (const json* v = member(*params, "protocolVersion"); is_text(v))
                check_version(v->get<std::string>(), "the client offers");
        } else if (name == "tools/call" && session.has_tool_list) {
            if (const json* tool = member(*params, "name");
                is_text(tool) && !session.tools.count(tool->get<std::string>())) {
                find(Severity::warning, "unknown-tool",
                     fmt::format("tools/call of {}, which the latest tools/list does not name", shown(*tool)));
            }
        }
    }

    // `who`: "the client offers" or "the server answers".
    void check_version(const std::string& version, const char* who) {
        // The version must match one known string exactly; json(version).dump() shows it quoted
        // and escaped.
        if (std::find(known_versions.begin(), known_versions.end(), version) == known_versions.end()) {
            find(Severity::warning, "protocol-version",
                 fmt::format("{} protocol version {}, which is none of {}, {}, {} and {}", who, json(version).dump(),
                             known_versions[0], known_versions[1], known_versions[2], known_versions[3]));
        }
    }

    // The request this response answers, taken off the waiting list; none
    // (and a finding) when nothing waits for it.
    std::optional<Request> response(Session& session, int side, const std::string& key) {
        // Looks in the other side's requests: a server response answers a client request.
        Request* request = session.requests[1 - side].find(key);
        if (!request || !request->waiting) {
            find(Severity::error, "unknown-response",
                 fmt::format("the {} answers id {}, for which no request is waiting", sender_name(side), key));
            return std::nullopt;
        }
        request->waiting = false;
        // Only the server's answer to initialize, error or not, moves the phase to answered, and
        // only from before or initializing.
        if (side == 1 && methods[request->method] == "initialize" &&
            (session.phase == Session::Phase::before || session.phase == Session::Phase::initializing)) {
            session.phase = Session::Phase::answered;
        }
        // A copy, for check_result's use.
        return *request;
    }

    // Results of methods other than these three are not checked.
    void check_result(Session& session, const Request& request, const json& result) {
        const std::string& method = methods[request.method];
        if (method == "initialize") {
            check_initialize_result(result);
        } else if (method == "tools/list") {
            check_tool_list(session, request, result);
        } else if (method == "tools/call") {
            const json* content = result.is_object() ? member(result, "content") : nullptr;
            if (!content || !content->is_array()) {
                find(Severity::error, "tool-result",
                     content ? fmt::format("the tools/call result's `content` is {}, not an array", type_name(*content))
                             : std::string("the tools/call result has no `content`"));
            }
        }
    }

    // Every missing part goes into one finding: capabilities given as [] gives "the initialize
    // result lacks an object `capabilities`".
    void check_initialize_result(const json& result) {
        std::vector<std::string> wrong;
        const json* version = result.is_object() ? member(result, "protocolVersion") : nullptr;
        const json* caps = result.is_object() ? member(result, "capabilities") : nullptr;
        const json* info = result.is_object() ? member(result, "serverInfo") : nullptr;
        if (!is_text(version)) wrong.push_back("a string `protocolVersion`");
        if (!caps || !caps->is_object()) wrong.push_back("an object `capabilities`");
        if (!info || !info->is_object()) {
            wrong.push_back("an object `serverInfo`");
        } else {
            if (!is_text(member(*info, "name"))) wrong.push_back("a string `serverInfo.name`");
            if (!is_text(member(*info, "version"))) wrong.push_back("a string `serverInfo.version`");
        }
        if (!wrong.empty()) {
            std::string list;
            for (std::size_t i = 0; i < wrong.size(); ++i) list += (i ? ", " : "") + wrong[i];
            find(Severity::error, "initialize-result", "the initialize result lacks " + list);
        }
        // The version is checked even when other parts are missing.
        if (is_text(version)) check_version(version->get<std::string>(), "the server answers");
    }

    void check_tool_list(Session& session, const Request& request, const json& result) {
        const json* tools = result.is_object() ? member(result, "tools") : nullptr;
        if (!tools || !tools->is_array()) {
            find(Severity::error, "tool-schema", "the tools/list result has no `tools` array");
            return;
        }
        // A first page replaces the known tools, a continuation adds to them; an empty but valid
        // list still counts as a tool list.
        if (!request.continues_list) session.tools.clear();
        session.has_tool_list = true;
        std::size_t index = 0;
        for (const auto& tool : *tools) {
            const json* name = tool.is_object() ? member(tool, "name") : nullptr;
            const json* schema = tool.is_object() ? member(tool, "inputSchema") : nullptr;
            const json* type = schema && schema->is_object() ? member(*schema, "type") : nullptr;
            // A tool without a string name is named by its 1-based position, as "number 2".
            std::string which = is_text(name) ? shown(*name) : fmt::format("number {}", index + 1);
            if (!is_text(name)) {
                find(Severity::error, "tool-schema", fmt::format("tool {} has no string `name`", which));
            } else {
                session.tools.insert(name->get<std::string>());
            }
            // The type must be the string "object"; any other value, of any JSON type, compares
            // unequal.
            if (!type || *type != "object") {
                find(Severity::error, "tool-schema",
                     fmt::format("tool {} has no `inputSchema` of type \"object\"", which));
            }
            ++index;
        }
    }

    // Unanswered-request warnings carry the request's own time and record, so they sort among
    // findings made long before.
    json finish() {
        // Every request still waiting had no answer.
        for (auto& [key, session] : sessions) {
            const auto& sid = session_ids[key];
            for (int side = 0; side < 2; ++side) {
                session.requests[side].each_waiting([&](const std::string& id, const Request& w) {
                    find_at(
                        w.ts, w.trace_id, sid, Severity::warning, "unanswered-request",
                        fmt::format("the {}'s {} request {} got no answer", sender_name(side), methods[w.method], id));
                });
            }
        }
        // Frees the per-request memory before the report is built.
        sessions.clear();
        keep_first();
        json list = json::array();
        for (const auto& f : findings) {
            list.push_back({{"severity", f.severity == Severity::error ? "error" : "warning"},
                            {"code", f.code},
                            {"message", f.message},
                            {"session_id", f.session_id ? json(*f.session_id) : json(nullptr)},
                            {"trace_id", f.trace_id}});
        }
        // Warnings alone never fail the check.
        return json{{"passed", errors == 0},
                    {"error_count", errors},
                    {"warning_count", warnings},
                    {"findings", std::move(list)},
                    {"skipped", skipped}};
    }
};

// The State lives behind a pointer so that the header shows none of it.
ConformanceCheck::ConformanceCheck() : state_(std::make_unique<State>()) {}
ConformanceCheck::~ConformanceCheck() = default;

void ConformanceCheck::add(const CheckedMessage& message) { state_->add(message); }

json ConformanceCheck::report() { return state_->finish(); }

Result<json> check_conformance(TraceStore& store, const std::optional<std::string>& session_id) {
    ConformanceCheck check;
    // Each record of the session, or of all sessions, goes through one check; a failed scan
    // returns its error and no report.
    auto scanned = store.each_for_conformance(session_id, [&](const CheckedMessage& m) { check.add(m); });
    if (!scanned) return make_error(scanned.error());
    return check.report();
}

}  // namespace corvid::sidecar
