/*
 * Turns each forwarding command into one request to the serve sidecar's API, and turns the reply
 * into the command's JSON answer or an error. Every request is built from a fresh snapshot of the
 * auth. The two reply helpers decide which failures count: the session commands check every
 * status, replay_trace checks only 403, and the OAuth commands check none. is_web_url guards
 * oauth_open_browser, and register_forwarding binds all of these into the command registry.
 */
#include "commands/forwarding.h"

#include <cctype>

#include "common/sidecar_protocol.h"
#include "common/text.h"

namespace corvid::commands {
namespace {

using common::HttpResult;
namespace route = sidecar_protocol::route;

// The checks shared by the commands that examine the status: no reply, 403,
// and (unless only 403 counts) any other status outside 2xx.
Result<IpcJson> checked_json_reply(const HttpResult& result, bool only_403) {
    // The checks run in this order: a request the client itself could not make gives its own
    // error, then no reply at all, then 403. A 403 therefore always reads as an auth failure.
    if (result.outcome == HttpResult::Outcome::ClientError) return make_error(result.error);
    if (!result.replied()) return make_error(unreachable_text);
    if (result.status == 403) return make_error(auth_failed_text);
    // With only_403 set, a body such as {"ok":false,"error":"boom"} from a 500 is still parsed and
    // returned as the answer.
    if (!only_403 && !result.success()) return make_error(sidecar_error_text(result.status));
    return parse_reply_json(result.body);
}

// The OAuth replies: any reply's body is read as JSON.
Result<IpcJson> unchecked_json_reply(const HttpResult& result) {
    if (result.outcome == HttpResult::Outcome::ClientError) return make_error(result.error);
    if (!result.replied()) return make_error(unreachable_text);
    return parse_reply_json(result.body);
}

}  // namespace

Result<IpcJson> list_db_sessions(const SidecarApi& api) { return sidecar_get_json(api, route::sessions); }

Result<IpcJson> session_results(const SidecarApi& api, const std::string& session_id) {
    // An empty id fails here, before anything is sent.
    if (session_id.empty()) return make_error(empty_session_text);
    return sidecar_get_json(api, route::session_results, std::make_pair(std::string("session"), session_id));
}

Result<IpcJson> check_conformance(const SidecarApi& api, const std::string& session_id) {
    // An empty id sends no session query, so the sidecar answers for all sessions.
    if (session_id.empty()) return sidecar_get_json(api, route::conformance);
    return sidecar_get_json(api, route::conformance, std::make_pair(std::string("session"), session_id));
}

Result<IpcJson> delete_session(const SidecarApi& api, const std::string& session_id) {
    if (session_id.empty()) return make_error(empty_session_text);
    IpcJson body = IpcJson::object();
    body["session_id"] = session_id;
    auto reply = checked_json_reply(api.send(sidecar_json_request(api.auth->snapshot(), "POST", route::delete_session,
                                                                  body, session_write_timeout)),
                                    false);
    if (!reply) return reply;
    // The count stays 0 unless the reply is an object whose deleted is an unsigned integer. For
    // example, 5 gives 5, while -1, 2.5, "x" or a top-level array give 0.
    std::uint64_t deleted = 0;
    if (reply->is_object()) {
        auto it = reply->find("deleted");
        if (it != reply->end() && it->is_number_unsigned()) deleted = it->get<std::uint64_t>();
    }
    return IpcJson(deleted);
}

Result<IpcJson> replay_trace(const SidecarApi& api, std::int64_t trace_id) {
    IpcJson body = IpcJson::object();
    body["trace_id"] = trace_id;
    return checked_json_reply(
        api.send(sidecar_json_request(api.auth->snapshot(), "POST", route::replay, body, session_write_timeout)), true);
}

Result<IpcJson> oauth_configure(const SidecarApi& api, const IpcJson& config) {
    return unchecked_json_reply(api.send(
        sidecar_json_request(api.auth->snapshot(), "POST", route::oauth_configure, config, oauth_slow_timeout)));
}

Result<IpcJson> oauth_get_status(const SidecarApi& api) {
    return unchecked_json_reply(
        api.send(sidecar_request(api.auth->snapshot(), "GET", route::oauth_status, oauth_quick_timeout)));
}

Result<IpcJson> oauth_clear(const SidecarApi& api) {
    HttpResult result =
        api.send(sidecar_request(api.auth->snapshot(), "DELETE", route::oauth_clear, oauth_quick_timeout));
    // The body is never parsed: any reply, whatever its status or content, answers null.
    if (result.outcome == HttpResult::Outcome::ClientError) return make_error(result.error);
    if (!result.replied()) return make_error(unreachable_text);
    return IpcJson(nullptr);
}

Result<IpcJson> oauth_refresh(const SidecarApi& api) {
    return unchecked_json_reply(
        api.send(sidecar_request(api.auth->snapshot(), "POST", route::oauth_refresh, oauth_slow_timeout)));
}

bool is_web_url(const std::string& url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const auto colon = url.find(':');
    // With no colon, or with the colon first, there is no scheme to check.
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
        // The copy is lowered, so HTTPS and Http both compare equal to https, while httpx and ftp
        // still fail below.
        scheme.push_back(common::ascii_lower(static_cast<char>(c)));
    }
    return scheme == "http" || scheme == "https";
}

Result<IpcJson> oauth_open_browser(const UrlOpener& opener, const std::string& url) {
    // The scheme is checked before the opener, so a refused URL never reaches it and reports the
    // scheme error even when no opener exists.
    if (!is_web_url(url)) return make_error("only http and https URLs can be opened");
    if (!opener) return make_error("no URL opener is available");
    auto opened = opener(url);
    if (!opened) return make_error(opened.error());
    return IpcJson(nullptr);
}

void register_forwarding(registry::CommandRegistry& registry, SidecarApi api, UrlOpener open_url) {
    using std::string;
    // Each lambda holds its own copy of api or open_url, so the rows outlive this call. Each brace
    // list gives one argument name for the lambda's single parameter, or none for a lambda without
    // parameters.
    registry.add("replay_trace", {"traceId"}, [api](std::int64_t trace_id) { return replay_trace(api, trace_id); });
    registry.add("delete_session", {"sessionId"}, [api](const string& id) { return delete_session(api, id); });
    registry.add("list_db_sessions", {}, [api] { return list_db_sessions(api); });
    registry.add("session_results", {"sessionId"}, [api](const string& id) { return session_results(api, id); });
    registry.add("check_conformance", {"sessionId"}, [api](const string& id) { return check_conformance(api, id); });
    // The config arrives as nlohmann::json and goes out as the request body with its members in
    // their given order.
    registry.add("oauth_configure", {"config"},
                 [api](const nlohmann::json& config) { return oauth_configure(api, IpcJson(config)); });
    registry.add("oauth_get_status", {}, [api] { return oauth_get_status(api); });
    registry.add("oauth_clear", {}, [api] { return oauth_clear(api); });
    registry.add("oauth_refresh", {}, [api] { return oauth_refresh(api); });
    registry.add("oauth_open_browser", {"url"},
                 [open_url](const string& url) { return oauth_open_browser(open_url, url); });
}

}  // namespace corvid::commands
