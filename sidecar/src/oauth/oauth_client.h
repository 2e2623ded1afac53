#pragma once

// The OAuth 2.0 client that serve runs for the page's debugger: one
// configuration, at most one pending authorization and one token, all in
// memory. The client secret and the tokens are never written anywhere, never
// logged and never part of an answer. Used from serve's network thread and,
// in proxy mode, read by the proxy's thread (`active_token`).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvid::sidecar::oauth {

using json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view authorization_code = "authorization_code";
inline constexpr std::string_view client_credentials = "client_credentials";
// Our callback's path on serve's port.
inline constexpr std::string_view callback_path = "/oauth/callback";
// How long the browser has to come back to the callback.
inline constexpr std::chrono::minutes pending_limit{10};

struct Config {
    std::string grant_type;  // authorization_code or client_credentials
    std::string client_id;
    std::string client_secret;  // empty for a public client
    std::string auth_url;
    std::string token_url;
    std::vector<std::string> scopes;
    std::string redirect_uri;  // the one in use: as given, or our callback
};

// http://127.0.0.1:{port}/oauth/callback
std::string default_redirect_uri(unsigned short port);
// Whether `uri` names our callback on `port` (127.0.0.1 or localhost).
bool is_our_callback(std::string_view uri, unsigned short port);

// The page's configuration (grant_type, client_id, client_secret, auth_url,
// token_url, scopes, redirect_uri), or why it cannot be used.
Result<Config> read_config(const json& body, unsigned short port);

// The configuration as answers show it: no secret.
json config_json(const Config& config);

// The authorization endpoint with the code flow's query (RFC 6749 §4.1.1,
// RFC 7636 §4.3); the endpoint's own query is kept.
std::string authorization_url(const Config& config, std::string_view state, std::string_view challenge);

struct Token {
    std::string access_token;
    std::string refresh_token;  // empty when none came
    std::string token_type;
    std::string scope;
    std::optional<std::int64_t> expires_at;  // UNIX seconds
};

// The token endpoint's answer: the token, or
// "token endpoint: {status} {error}: {error_description}".
// `now`: UNIX seconds, for `expires_in`.
Result<Token> read_token_reply(unsigned status, std::string_view body, std::int64_t now, const Config& config);

// The form fields of each grant's token request, without the client's
// credentials (see `client_auth`).
using Form = std::vector<std::pair<std::string, std::string>>;
Form code_exchange_form(const Config& config, std::string_view code, std::string_view verifier);
Form client_credentials_form(const Config& config);
Form refresh_form(std::string_view refresh_token);

// The client's credentials on a token request (RFC 6749 §2.3.1): HTTP
// Basic with a secret (the value of the Authorization header), else
// client_id in the form.
std::optional<std::string> client_auth(const Config& config, Form& form);

std::int64_t unix_now();

// Secrets shorter than this are left in texts (they would match inside
// other words).
inline constexpr std::size_t min_redacted_secret_chars = 8;

class OAuthState {
public:
    struct Pending {
        std::string state;
        std::string verifier;
        SteadyTime created;
    };
    // What a token request runs on; `generation` says which configuration
    // it belongs to.
    struct Job {
        Config config;
        std::string verifier_or_refresh;
        std::uint64_t generation = 0;
    };

    // A new configuration, and a new pending authorization for the code
    // grant. The token and any earlier pending authorization are forgotten.
    std::uint64_t configure(Config config, std::optional<Pending> pending);
    void clear();

    // The pending authorization that `state` names, taken so that it
    // serves once; else why the callback is refused. A wrong state leaves
    // the pending one in place.
    Result<Job> take_pending(std::string_view state, SteadyTime now);
    // The configuration and refresh token for a refresh, or "no refresh token".
    Result<Job> refresh_job() const;
    // Keeps a token got for `generation`; false (and nothing kept) when the
    // configuration was replaced or cleared meanwhile. A refresh answer
    // without a new refresh token keeps the old one.
    bool store(std::uint64_t generation, Token token);

    // {config, has_token, has_refresh_token, expires_at, is_expired, scope,
    //  token_type, decoded_header, decoded_payload}
    json status(std::int64_t now) const;
    // The access token while one is held and not expired.
    std::optional<std::string> active_token(std::int64_t now) const;
    // `text` with the secret and any token it holds cut out; one shorter
    // than min_redacted_secret_chars is not looked for.
    std::string redact(std::string text) const;

private:
    mutable std::mutex mutex_;
    std::optional<Config> config_;
    std::optional<Pending> pending_;
    std::optional<Token> token_;
    std::uint64_t generation_ = 0;
};

}  // namespace corvid::sidecar::oauth
