/*
 * Serves the OAuth endpoints on one shared oauth::OAuthState that the server owns. Configure
 * either gets a token at once by client credentials or, for the code grant, records a pending flow
 * and returns the authorization URL. The browser later reaches the open callback, which has to
 * present that pending flow's state before its code is exchanged. Each token request is a
 * co_await, so the state can change while it waits. For that reason each store passes the
 * generation taken before the request, and a refused store becomes a 409. Errors are redacted
 * before they are logged or shown, and the callback answers with small HTML pages rather than
 * JSON.
 */
#include "serve/oauth_routes.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <variant>

#include "common/diagnostics.h"
#include "common/json_limits.h"
#include "oauth/codec.h"
#include "oauth/oauth_client.h"
#include "oauth/token_request.h"
#include "serve/json_body.h"

namespace corvid::sidecar::serve {

namespace {

void log(std::string_view message) { common::log_line("oauth: ", message); }

// Replaces the five characters that have a meaning in HTML text and attributes, so a title or a
// query-supplied error description is shown as text; for example a<b & 'c' becomes a&lt;b &amp;
// &#39;c&#39;.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The page the browser shows after the callback. It holds no token, loads
// nothing and sends no referrer (its address holds the code).
Response callback_page(http::status status, std::string_view title, std::string_view message, unsigned version) {
    Response res{status, version};
    res.set(http::field::server, "corvid-sidecar");
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // no-store keeps this page out of caches, because its address carried the authorization code.
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    res.set("Referrer-Policy", "no-referrer");
    // Placeholder {0} is used twice, so the escaped title fills both the title element and the
    // heading.
    res.body() = fmt::format(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Corvid: {0}</title></head>\n"
        "<body><h1>{0}</h1><p>{1}</p></body></html>\n",
        html_escape(title), html_escape(message));
    res.prepare_payload();
    return res;
}

// Redacts the error once and uses that text for both the log and the response, so neither one
// shows the raw error.
Response refused(oauth::OAuthState& state, http::status status, const std::string& error, unsigned version) {
    const std::string shown = state.redact(error);
    log(shown);
    return error_response(status, shown, version);
}

// Shared by all three paths whose store is refused because the generation they carry is no longer
// current.
const char* changed_meanwhile = "the OAuth configuration was changed or cleared while the token was requested";

}  // namespace

namespace {

// The code grant's answer: the authorization URL, the flow now pending.
Response start_authorization(oauth::OAuthState& state, oauth::Config config, unsigned version) {
    // A fresh random state value and PKCE code verifier, stamped with the steady clock;
    // take_pending is later given the steady time of the callback as well.
    oauth::OAuthState::Pending pending{oauth::random_urlsafe(24), oauth::new_code_verifier(),
                                       std::chrono::steady_clock::now()};
    // Only the S256 challenge of the verifier goes into the URL. The verifier itself is sent
    // later, in the code exchange.
    const std::string url = oauth::authorization_url(config, pending.state, oauth::s256_challenge(pending.verifier));
    log(fmt::format("authorization for client '{}' started; its callback is {}", config.client_id,
                    config.redirect_uri));
    // The config is moved into the state here, which is why the log line above reads client_id and
    // redirect_uri first.
    state.configure(std::move(config), std::move(pending));
    return json_response(http::status::ok, json{{"ok", true}, {"auth_url", url}}, version);
}

}  // namespace

// Answers 400 for a body nested too deep or a config that read_config rejects. The code grant
// answers with the authorization URL without contacting the token endpoint, while any other grant
// requests a token before it answers.
awaitable<Response> oauth_configure(Server& server, const Request& req, const Target&) {
    const unsigned version = req.version();
    auto& state = server.oauth();
    bool too_deep = false;
    auto config = oauth::read_config(parse_json_or_discarded(req.body(), &too_deep), server.options().port);
    if (too_deep) co_return error_response(http::status::bad_request, corvid::json::too_deep_message, version);
    if (!config) co_return error_response(http::status::bad_request, config.error(), version);
    if (config->grant_type == oauth::authorization_code)
        co_return start_authorization(state, std::move(*config), version);
    // A copy is kept because config is moved into the state on the next line, and the token
    // request still needs it.
    const oauth::Config kept = *config;
    // No pending flow is stored, since client credentials need no browser round trip. The returned
    // generation identifies this configuration for the store below.
    const std::uint64_t generation = state.configure(std::move(*config), std::nullopt);
    oauth::Form form = oauth::client_credentials_form(kept);
    auto token = co_await oauth::request_token(server.executor(), kept, std::move(form));
    // A failure of the token endpoint is answered as 502 Bad Gateway, with the redacted error.
    if (!token) co_return refused(state, http::status::bad_gateway, token.error(), version);
    // If a configure or clear ran during the co_await, store refuses the token and the caller gets
    // 409 rather than a token for a configuration that has been replaced.
    if (!state.store(generation, std::move(*token)))
        co_return refused(state, http::status::conflict, changed_meanwhile, version);
    log(fmt::format("token for client '{}' obtained via client credentials", kept.client_id));
    co_return json_response(http::status::ok, json{{"ok", true}}, version);
}

awaitable<Response> oauth_status(Server& server, const Request& req, const Target&) {
    // The current Unix time is passed in, so status is computed against the moment of the request.
    co_return json_response(http::status::ok, json{{"ok", true}, {"status", server.oauth().status(oauth::unix_now())}},
                            req.version());
}

awaitable<Response> oauth_refresh(Server& server, const Request& req, const Target&) {
    const unsigned version = req.version();
    auto& state = server.oauth();
    // refresh_job yields an error, answered as 400, when there is nothing to refresh. Otherwise it
    // yields a copy of the config, the generation and the refresh token in verifier_or_refresh.
    auto job = state.refresh_job();
    if (!job) co_return error_response(http::status::bad_request, job.error(), version);
    oauth::Form form = oauth::refresh_form(job->verifier_or_refresh);
    auto token = co_await oauth::request_token(server.executor(), job->config, std::move(form));
    if (!token) co_return refused(state, http::status::bad_gateway, token.error(), version);
    // Guarded by the job's generation in the same way as configure.
    if (!state.store(job->generation, std::move(*token)))
        co_return refused(state, http::status::conflict, changed_meanwhile, version);
    log("token refreshed");
    co_return json_response(http::status::ok, json{{"ok", true}}, version);
}

awaitable<Response> oauth_clear(Server& server, const Request& req, const Target&) {
    server.oauth().clear();
    log("configuration and token forgotten");
    co_return json_response(http::status::ok, json{{"ok", true}}, req.version());
}

namespace {

// What the browser brought back, once it has been checked: the code and the
// job to exchange it on; else the page that refuses it.
struct CallbackAnswer {
    // Non-empty authorization code taken from the callback query.
    std::string code;
    // The pending flow matched by the callback's state: its config, generation and code verifier.
    oauth::OAuthState::Job job;
};

// The state is checked and take_pending called before error or code are looked at. A callback
// without the pending state therefore gets only the generic refusal page, whatever else it
// carries.
std::variant<CallbackAnswer, Response> check_callback(oauth::OAuthState& state, const Request& req) {
    const unsigned version = req.version();
    std::optional<std::string> code, given_state, error, description;
    // A target that does not parse leaves every field empty, and it is refused as carrying no
    // state.
    if (auto parsed = boost::urls::parse_origin_form(req.target())) {
        // Authorization servers write the answer as a form: "+" is a space.
        boost::urls::encoding_opts form;
        form.space_as_plus = true;
        // When a key appears more than once, its last value is kept.
        for (auto param : parsed->params(form)) {
            if (param.key == "code") code = std::string(param.value);
            if (param.key == "state") given_state = std::string(param.value);
            if (param.key == "error") error = std::string(param.value);
            if (param.key == "error_description") description = std::string(param.value);
        }
    }
    const auto bad = http::status::bad_request;
    if (!given_state) {
        log("callback refused: it carries no state");
        return callback_page(bad, "Authorization refused", "This answer carries no state.", version);
    }
    auto job = state.take_pending(*given_state, std::chrono::steady_clock::now());
    if (!job) {
        log("callback refused: " + job.error());
        return callback_page(bad, "Authorization refused", "Corvid refused this answer: " + job.error() + ".", version);
    }
    if (error) {
        // For example error=access_denied&error_description=User+denied reads as "access_denied:
        // User denied".
        const std::string text = description ? fmt::format("{}: {}", *error, *description) : *error;
        log("the authorization server refused: " + text);
        return callback_page(bad, "Authorization failed", "The authorization server answered " + text + ".", version);
    }
    // An empty code is refused just like a missing one.
    if (!code || code->empty()) {
        log("callback refused: it carries no code");
        return callback_page(bad, "Authorization failed", "This answer carries no authorization code.", version);
    }
    return CallbackAnswer{std::move(*code), std::move(*job)};
}

Response exchanged_page(oauth::OAuthState& state, const oauth::OAuthState::Job& job, Result<oauth::Token> token,
                        unsigned version) {
    if (!token) {
        // Redacted before it is logged and put on the page, in the same way as refused().
        const std::string shown = state.redact(token.error());
        log(shown);
        return callback_page(http::status::bad_gateway, "Authorization failed", shown + ".", version);
    }
    // Stores under the generation taken with the pending flow, so a reconfigure or clear during
    // the exchange gives a 409 page.
    if (!state.store(job.generation, std::move(*token))) {
        log(changed_meanwhile);
        return callback_page(http::status::conflict, "Authorization failed", std::string(changed_meanwhile) + ".",
                             version);
    }
    log(fmt::format("token for client '{}' obtained via authorization code", job.config.client_id));
    return callback_page(http::status::ok, "Authorization complete",
                         "Corvid has the token. You can close this page and go back to Corvid.", version);
}

}  // namespace

// Either check_callback's refusal page is returned as it stands, or its answer is exchanged for a
// token at the configured endpoint.
awaitable<Response> oauth_callback(Server& server, const Request& req, const Target&) {
    auto& state = server.oauth();
    auto checked = check_callback(state, req);
    if (auto* page = std::get_if<Response>(&checked)) co_return std::move(*page);
    auto& answer = std::get<CallbackAnswer>(checked);
    // Sends the verifier kept since the flow started, so the token endpoint can check it against
    // the challenge in the authorization URL.
    oauth::Form form = oauth::code_exchange_form(answer.job.config, answer.code, answer.job.verifier_or_refresh);
    auto token = co_await oauth::request_token(server.executor(), answer.job.config, std::move(form));
    co_return exchanged_page(state, answer.job, std::move(token), req.version());
}

}  // namespace corvid::sidecar::serve
