// The table of the API's routes and their handlers.
#include "serve/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/diagnostics.h"
#include "common/json_limits.h"
#include "common/listener_proof.h"
#include "common/sidecar_protocol.h"
#include "net/capture_proof.h"
#include "serve/inject.h"
#include "serve/json_body.h"
#include "serve/oauth_routes.h"

namespace corvid::sidecar::serve {

namespace {

// A request's body: the object it holds, if it is one.
struct Body {
    // Empty when the body is not a JSON object, which includes arrays, scalars and text that does
    // not parse.
    std::optional<json> object;
    // Set by parse_json_or_discarded when the body exceeds the nesting limit.
    bool too_deep = false;

    // What a 400 for the body says: what the route expects, or that the
    // body is nested too deep to be read at all.
    std::string fault(std::string_view expected) const {
        return std::string(too_deep ? corvid::json::too_deep_message : expected);
    }
    explicit operator bool() const { return object.has_value(); }
    json& operator*() { return *object; }
    json* operator->() { return &*object; }
};

Body parse_body(const Request& req) {
    Body out;
    json body = parse_json_or_discarded(req.body(), &out.too_deep);
    if (body.is_object()) out.object = std::move(body);
    return out;
}

awaitable<Response> rotate_token(Server& server, const Request& req, const Target&) {
    const unsigned version = req.version();
    auto body = parse_body(req);
    const json* token = body && body->contains("token") ? &(*body)["token"] : nullptr;
    // The token must be 1 to 1024 characters, each above a space and at most '~', that is
    // printable ASCII without spaces; "abc def" is refused.
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() ||
        token->get_ref<const std::string&>().size() > 1024 ||
        std::any_of(token->get_ref<const std::string&>().begin(), token->get_ref<const std::string&>().end(),
                    [](char c) { return c <= ' ' || c > '~'; })) {
        co_return error_response(http::status::bad_request, body.fault("expected {\"token\": <non-empty text>}"),
                                 version);
    }
    // Only the token changes; the request that rotates it was already admitted under the old one.
    server.set_token(token->get<std::string>());
    common::log_line("auth token rotated");
    co_return json_response(http::status::ok, json{{"ok", true}}, version);
}

awaitable<Response> sessions(Server& server, const Request& req, const Target&) {
    // A read-only query, so it runs on the reader.
    Job job = [](TraceStore& s) { return s.sessions(); };
    auto [error, value] = co_await server.on_reader(std::move(job));
    if (!error.empty()) co_return error_response(http::status::internal_server_error, error, req.version());
    co_return json_response(http::status::ok, value, req.version());
}

awaitable<Response> session_results(Server& server, const Request& req, const Target& target) {
    // Both a missing and an empty session are answered with 400.
    if (!target.session || target.session->empty()) {
        co_return error_response(http::status::bad_request, "session is required", req.version());
    }
    std::string sid = *target.session;
    // (Built apart from the co_await: g++ 12 mangles a closure temporary
    // inside one.)
    Job job = [sid](TraceStore& s) { return s.session_results(sid); };
    auto [error, value] = co_await server.on_reader(std::move(job));
    if (!error.empty()) co_return error_response(http::status::internal_server_error, error, req.version());
    co_return json_response(http::status::ok, value, req.version());
}

awaitable<Response> delete_session(Server& server, const Request& req, const Target&) {
    auto body = parse_body(req);
    if (!body || !body->contains("session_id") || !(*body)["session_id"].is_string()) {
        co_return error_response(http::status::bad_request, body.fault("expected {\"session_id\": <text>}"),
                                 req.version());
    }
    std::string sid = (*body)["session_id"].get<std::string>();
    // On the writer, so it removes what was stored before it.
    Job job = [sid](TraceStore& s) -> Result<json> {
        // n counts the records deleted, and it is returned to the caller as "deleted".
        auto n = s.delete_session(sid);
        if (!n) return make_error(n.error());
        return json(*n);
    };
    auto [error, value] = co_await server.on_writer(std::move(job));
    if (!error.empty()) co_return error_response(http::status::internal_server_error, error, req.version());
    co_return json_response(http::status::ok, json{{"ok", true}, {"deleted", value}}, req.version());
}

awaitable<Response> inject_batch(Server& server, const Request& req, const Target&) {
    auto body = parse_body(req);
    if (!body || !body->contains("traces") || !(*body)["traces"].is_array()) {
        co_return error_response(http::status::bad_request, body.fault("expected {\"traces\": [<trace record>, …]}"),
                                 req.version());
    }
    std::vector<IncomingTrace> traces;
    for (auto& t : (*body)["traces"]) {
        // Imported records never carry a raw envelope: they are not our capture.
        if (t.is_object()) t.erase(raw_key);
        if (t.is_object()) traces.push_back({std::move(t), false});
    }
    // A list that is empty, or that held no objects, answers 200 with injected 0 and never reaches
    // the store.
    if (traces.empty()) co_return json_response(http::status::ok, json{{"ok", true}, {"injected", 0}}, req.version());
    co_return co_await server.store(std::move(traces), req.version());
}

awaitable<Response> replay(Server& server, const Request& req, const Target&) {
    const unsigned version = req.version();
    auto body = parse_body(req);
    // trace_id has to be a JSON integer, so 3.0 or "3" is refused.
    if (!body || !body->contains("trace_id") || !(*body)["trace_id"].is_number_integer()) {
        co_return error_response(http::status::bad_request, body.fault("expected {\"trace_id\": <integer>}"), version);
    }
    const std::int64_t id = (*body)["trace_id"].get<std::int64_t>();
    // Replay data held in memory starts the replay at once. The answer is 202, and the outcome
    // arrives later through the Replayer's report.
    if (const ReplayInfo* info = server.replays().find(id)) {
        server.replays().start(id, *info);
        co_return json_response(http::status::accepted, json{{"ok", true}, {"trace_id", id}}, version);
    }
    // Without replay data, the stored trace is read only to choose the status and message that
    // explain why it cannot be sent.
    Job job = [id](TraceStore& s) -> Result<json> {
        auto r = s.get(id);
        if (!r) return make_error(r.error());
        return r->value_or(json(nullptr));
    };
    auto [error, value] = co_await server.on_reader(std::move(job));
    // Status choice: a failed read gives 500, no trace gives 404, a trace without req_id gives
    // 400, and a trace with req_id but no replay data in memory gives 410.
    http::status status = http::status::internal_server_error;
    std::string message;
    if (!error.empty()) {
        message = "reading the trace failed: " + error;
    } else if (value.is_null()) {
        status = http::status::not_found;
        message = fmt::format("there is no trace {}", id);
    } else if (value["req_id"].is_null()) {
        status = http::status::bad_request;
        message =
            fmt::format("trace {} cannot be replayed: only requests captured by the HTTP proxy can be sent again", id);
    } else {
        status = http::status::gone;
        message = fmt::format(
            "trace {} can no longer be replayed: its upstream and credentials are kept in memory only, "
            "and serve has restarted since it was captured; capture the request again",
            id);
    }
    // The refusal is also broadcast in the same shape as a replay outcome, so listeners learn of
    // it as well as the caller.
    server.broadcast_replay(json{{"trace_id", id},
                                 {"latency_ms", 0},
                                 {"result_json", nullptr},
                                 {"error_json", json{{"code", -32000}, {"message", message}}.dump()}});
    co_return error_response(status, message, version);
}

// ?session=S checks one session (an unknown one passes, empty); absent or
// empty, every stored record.
awaitable<Response> conformance(Server& server, const Request& req, const Target& target) {
    std::optional<std::string> sid;
    if (target.session && !target.session->empty()) sid = *target.session;
    // An empty outcome means ConformanceRuns::max_waiting requests are already queued, and it is
    // answered with 503.
    auto outcome = co_await server.conformance_runs().report(std::move(sid));
    if (!outcome) {
        co_return error_response(
            http::status::service_unavailable,
            fmt::format("{} conformance requests are waiting already; try again once one is answered",
                        ConformanceRuns::max_waiting),
            req.version());
    }
    const auto& [error, value] = *outcome;
    if (!error.empty()) co_return error_response(http::status::internal_server_error, error, req.version());
    co_return json_response(http::status::ok, value, req.version());
}

// A capture process's challenge, answered for the connection it came over
// (see net/capture_proof.h), by a serve that holds a capture secret only.
awaitable<Response> capture_proof(Server& server, const Request& req, const Target& target) {
    const unsigned version = req.version();
    const auto& secret = server.options().capture_secret;
    // Without a capture secret the route answers 404.
    if (secret.empty())
        co_return error_response(http::status::not_found, "this serve holds no capture secret", version);
    auto challenge = header(req, sidecar_protocol::capture_challenge_header).value_or("");
    // The challenge header must hold 64 hexadecimal digits; a missing header is read as an empty
    // string and refused.
    if (!net::is_capture_challenge(challenge)) {
        co_return error_response(
            http::status::bad_request,
            fmt::format("expected {}: 64 hexadecimal digits", sidecar_protocol::capture_challenge_header), version);
    }
    // The proof mixes in both ends of this connection as well as the secret and the challenge.
    co_return json_response(
        http::status::ok,
        json{{"ok", true}, {"proof", net::capture_proof(secret, challenge, target.client_end, target.server_end)}},
        version);
}

// The back end's challenge, answered under the token for the connection it
// came over (common/listener_proof.h): the back end sends the token on this
// connection only once the answer is right.
awaitable<Response> token_proof(Server& server, const Request& req, const Target& target) {
    const unsigned version = req.version();
    auto challenge = header(req, sidecar_protocol::token_challenge_header).value_or("");
    if (!common::is_proof_challenge(challenge)) {
        co_return error_response(
            http::status::bad_request,
            fmt::format("expected {}: 64 hexadecimal digits", sidecar_protocol::token_challenge_header), version);
    }
    // The proof is keyed by the current token, so after rotate_token the same challenge gets a
    // different answer.
    co_return json_response(http::status::ok,
                            json{{"ok", true},
                                 {"proof", common::listener_proof(common::proof_label::token, server.token(), challenge,
                                                                  target.client_end, target.server_end)}},
                            version);
}

namespace route = sidecar_protocol::route;

// A missing verb (inject) leaves the method unchecked. Open routes need no token, and find_route
// returns the first entry that matches, so the order of entries matters.
const std::array routes = {
    Route{route::inject, Access::inject, std::nullopt, handle_inject},
    Route{route::rotate_token, Access::token, http::verb::post, rotate_token},
    Route{route::sessions, Access::token, http::verb::get, sessions},
    Route{route::session_results, Access::token, http::verb::get, session_results},
    Route{route::delete_session, Access::token, http::verb::post, delete_session},
    Route{route::inject_batch, Access::token, http::verb::post, inject_batch},
    Route{route::replay, Access::token, http::verb::post, replay},
    Route{route::conformance, Access::token, http::verb::get, conformance, true},
    Route{route::oauth_configure, Access::token, http::verb::post, oauth_configure},
    Route{route::oauth_status, Access::token, http::verb::get, oauth_status},
    Route{route::oauth_refresh, Access::token, http::verb::post, oauth_refresh},
    Route{route::oauth_clear, Access::token, http::verb::delete_, oauth_clear},
    Route{route::oauth_callback, Access::open, http::verb::get, oauth_callback},
    Route{route::capture_proof, Access::open, http::verb::get, capture_proof},
    Route{route::token_proof, Access::open, http::verb::get, token_proof},
};

}  // namespace

const Route* find_route(std::string_view path) {
    for (const auto& r : routes) {
        // A route path that ends in '/' matches as a prefix, any other path only exactly; a route
        // "/x/" would match "/x/42".
        if (r.path.back() == '/' ? path.rfind(r.path, 0) == 0 : path == r.path) return &r;
    }
    return nullptr;
}

}  // namespace corvid::sidecar::serve
