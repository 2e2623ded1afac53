/*
 * Answers requests to /inject in two stages. inject_head_answer looks only at the head and gives
 * either a CORS preflight answer or a refusal, and handle_inject then reads the body.
 * handle_inject parses the body through read_body and sends a {"traces": [...]} batch through
 * server.incoming and server.store. It sends a lone {"data": {...}} record straight to
 * server.store, without its replay field. allow_origin and error_answer add CORS headers for
 * origins in options.inject_origins, so an allowed page can read results and errors alike;
 * handle_inject itself checks neither origin nor content type.
 */
#include "serve/inject.h"

#include <fmt/format.h>

#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "serve/http_rules.h"
#include "serve/json_body.h"
#include "sinks/record_sink.h"

namespace corvid::sidecar::serve {

// Gives no answer, so the body may be read, only for a POST that check_inject accepts; every other
// method gets an answer here.
std::optional<Response> inject_head_answer(const Request& head, const ServeOptions& options) {
    const unsigned version = head.version();
    auto origin = header(head, http::field::origin);
    std::optional<Response> early;
    // A preflight from an allowed origin gets 204 with POST and content-type allowed, which the
    // browser may cache for 600 seconds.
    if (head.method() == http::verb::options) {
        if (origin_allowed(origin, options.inject_origins)) {
            Response res{http::status::no_content, version};
            res.set(http::field::access_control_allow_methods, "POST");
            res.set(http::field::access_control_allow_headers, "content-type");
            res.set(http::field::access_control_max_age, "600");
            allow_origin(res, head, options);
            early = std::move(res);
        } else {
            early = error_answer(http::status::forbidden, "origin may not inject traces", head, options);
        }
    } else if (head.method() != http::verb::post) {
        early = error_answer(http::status::method_not_allowed, "use POST", head, options);
    } else {
        // check_inject returns a reason text when it refuses the head, and nothing when it accepts
        // it.
        auto refused = check_inject({origin, header(head, http::field::content_type), header(head, http::field::host)},
                                    options.inject_origins, options.port);
        if (refused) {
            // The status comes from the reason's wording: a text starting with "Content-Type"
            // becomes 415, and any other becomes 403.
            bool wrong_type = refused->rfind("Content-Type", 0) == 0;
            early = error_answer(wrong_type ? http::status::unsupported_media_type : http::status::forbidden, *refused,
                                 head, options);
        }
    }
    return early;
}

// Echoes the request's own Origin rather than a wildcard. Vary: Origin keeps a cache from serving
// one origin's answer to another. Nothing is set for an origin that origin_allowed rejects.
void allow_origin(Response& res, const Request& req, const ServeOptions& options) {
    if (auto origin = header(req, http::field::origin); origin_allowed(origin, options.inject_origins)) {
        res.set(http::field::access_control_allow_origin, *origin);
        res.set(http::field::vary, "Origin");
    }
}

// The answer takes the request's HTTP version, and the CORS headers are added after the error body
// is built.
Response error_answer(http::status status, std::string_view message, const Request& req, const ServeOptions& options) {
    Response res = error_response(status, message, req.version());
    allow_origin(res, req, options);
    return res;
}

namespace {

// The body as a document, or why it is none. The parser takes only valid
// UTF-8, so the bytes are looked at again only when it fails, to tell why.
// A number too large for a double is a fault of the body too (nlohmann
// tells it as out of range, not as a parse error).
std::optional<json> read_body(std::string_view body, std::string& fault) {
    try {
        return parse_json(body);
    } catch (const NestedTooDeep& e) {
        fault = e.what();
        return std::nullopt;
    } catch (const json::exception& e) {
        // The UTF-8 scan runs only after a parse has failed, so well-formed bodies are never
        // scanned twice; `at` is the byte offset of the first bad sequence.
        if (auto at = common::first_invalid_utf8(body); at != std::string_view::npos) {
            fault = fmt::format("body is not valid UTF-8 at byte {}", at);
            return std::nullopt;
        }
        std::string what = e.what();
        // Without the library's own tag ("[json.exception.parse_error.101] ").
        if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
            what.erase(0, end + 2);
        fault = "not JSON: " + what;
        return std::nullopt;
    }
}

}  // namespace

awaitable<Response> handle_inject(Server& server, const Request& req, const Target&) {
    const unsigned version = req.version();
    const auto& options = server.options();
    std::string fault;
    // On a fault the body is a null document, and only the first branch below is taken.
    json body = read_body(req.body(), fault).value_or(json());
    Response res;
    if (!fault.empty()) {
        res = error_response(http::status::bad_request, fault, version);
    } else if (body.is_object() && body.contains("traces") && body["traces"].is_array()) {
        // A batch from one of our capture processes. Replay data is taken
        // only from those that know this run's capture secret.
        const bool trusted =
            !options.capture_secret.empty() &&
            token_matches(header(req, sidecar_protocol::capture_secret_header).value_or(""), options.capture_secret);
        // The dropped-count header, when present, is handed to the server before the batch is
        // read.
        if (auto dropped = header(req, sidecar_protocol::capture_dropped_header)) server.capture_dropped(*dropped);
        auto traces = server.incoming(body["traces"], trusted);
        // When incoming keeps no trace, the answer is 200 with "injected": 0, and store is not
        // called.
        if (traces.empty()) {
            res = json_response(http::status::ok, json{{"ok", true}, {"injected", 0}}, version);
        } else {
            res = co_await server.store(std::move(traces), version);
        }
    } else if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) {
        res = error_response(http::status::bad_request,
                             body.is_object() ? "no `data` object: expected {\"data\": <trace record>}"
                                              : "not a JSON object: expected {\"data\": <trace record>}",
                             version);
    } else {
        // Injected records are never replayable.
        std::vector<IncomingTrace> one;
        // The replay field is removed and the trace is marked untrusted, whatever header the
        // request carries.
        body["data"].erase(replay_key);
        one.push_back({std::move(body["data"]), false});
        res = co_await server.store(std::move(one), version);
    }
    // Applied to every answer, including the results of store and the 400s above.
    allow_origin(res, req, options);
    co_return res;
}

}  // namespace corvid::sidecar::serve
