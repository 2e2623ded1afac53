/*
 * Checks the debugger page's OAuth configuration, builds the authorization URL and token-request
 * forms, reads token endpoint replies, and keeps the shared state in OAuthState. A code grant runs
 * configure with a Pending that holds the state and verifier, then take_pending when the callback
 * arrives, then store with the Job's generation. A refresh runs refresh_job, then store. Every
 * OAuthState method holds mutex_, and generation_ rises on each configure and clear, so store
 * refuses a token fetched under an earlier configuration. status, active_token and redact read
 * that same state for answers and for the proxy.
 */
#include "oauth/oauth_client.h"

#include <openssl/crypto.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <cctype>

#include "common/json_limits.h"
#include "common/text.h"
#include "net/upstream.h"
#include "oauth/codec.h"

namespace corvid::sidecar::oauth {

namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ. An empty expected value never
// matches, so an empty presented state cannot pass.
bool same_secret(std::string_view presented, std::string_view expected) {
    return !expected.empty() && presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Splits on runs of whitespace, so leading, trailing and repeated spaces make no empty pieces: "
// openid  email " gives {"openid", "email"}. The cast to unsigned char keeps std::isspace defined
// for bytes above 127.
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Single spaces between scopes, the form of the scope parameter; an empty list gives "".
std::string joined(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

// A text member: "" when absent or null, none when of another type.
std::optional<std::string> text_member(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts JSON integers, floats from 0 up to but not including 1e15 (truncated, so 59.9 gives 59),
// and strings of 1 to 15 decimal digits ("30" gives 30). Anything else, such as "-5", "" or "1e3",
// gives none. Fifteen digits keep std::stoll in range.
std::optional<std::int64_t> whole_seconds(const json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float() && v.get<double>() >= 0 && v.get<double>() < 1e15)
        return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 15 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

}  // namespace

std::string default_redirect_uri(unsigned short port) {
    return fmt::format("http://127.0.0.1:{}{}", port, callback_path);
}

bool is_our_callback(std::string_view uri, unsigned short port) {
    auto parsed = boost::urls::parse_absolute_uri(uri);
    if (!parsed) return false;
    if (!common::ascii_iequals(parsed->scheme(), "http") || parsed->has_userinfo() || parsed->has_query() ||
        parsed->has_fragment())
        return false;
    const std::string host(parsed->encoded_host());
    if (host != "127.0.0.1" && !common::ascii_iequals(host, "localhost")) return false;
    return parsed->has_port() && parsed->port() == std::to_string(port) && parsed->encoded_path() == callback_path;
}

// Checks run in a fixed order and the first failure is returned: key types, grant_type, client_id,
// token_url, auth_url (code grant only), scopes, then redirect_uri.
Result<Config> read_config(const json& body, unsigned short port) {
    if (!body.is_object()) return make_error("expected a JSON object with the OAuth configuration");
    Config c;
    // Pointers into c let one loop read all six keys. An absent or null key leaves "", so a
    // missing grant_type fails the grant_type check rather than the type check.
    const std::pair<const char*, std::string*> texts[] = {
        {"grant_type", &c.grant_type}, {"client_id", &c.client_id}, {"client_secret", &c.client_secret},
        {"auth_url", &c.auth_url},     {"token_url", &c.token_url}, {"redirect_uri", &c.redirect_uri},
    };
    for (const auto& [key, into] : texts) {
        auto value = text_member(body, key);
        if (!value) return make_error(fmt::format("{} must be a text", key));
        *into = std::move(*value);
    }
    if (c.grant_type != authorization_code && c.grant_type != client_credentials) {
        return make_error(fmt::format(R"(grant_type must be "{}" or "{}")", authorization_code, client_credentials));
    }
    if (c.client_id.empty()) return make_error("client_id is required");
    if (!net::parse_upstream(c.token_url)) return make_error("token_url must be an http or https URL");
    const bool code_grant = c.grant_type == authorization_code;
    // The client_credentials grant never opens a browser, so its auth_url may be empty or
    // anything.
    if (code_grant && !net::parse_upstream(c.auth_url)) return make_error("auth_url must be an http or https URL");
    // A string is split on whitespace. An array has each element split and the pieces flattened,
    // so ["openid email", "profile"] gives three scopes. Absent or null leaves the list empty.
    if (auto it = body.find("scopes"); it != body.end() && !it->is_null()) {
        if (it->is_string()) {
            c.scopes = split_white_space(it->get_ref<const std::string&>());
        } else if (it->is_array()) {
            for (const auto& s : *it) {
                if (!s.is_string()) return make_error("scopes must be a list of texts");
                for (auto& piece : split_white_space(s.get_ref<const std::string&>()))
                    c.scopes.push_back(std::move(piece));
            }
        } else {
            return make_error("scopes must be a list of texts");
        }
    }
    // Only the code grant fills in or checks redirect_uri; client_credentials keeps whatever text
    // was given.
    if (code_grant) {
        if (c.redirect_uri.empty()) {
            c.redirect_uri = default_redirect_uri(port);
        } else if (!is_our_callback(c.redirect_uri, port)) {
            return make_error(
                fmt::format("redirect_uri must be this sidecar's callback, {}", default_redirect_uri(port)));
        }
    }
    return c;
}

// client_secret is left out, so status answers built from this never carry it.
json config_json(const Config& c) {
    return json{{"grant_type", c.grant_type}, {"client_id", c.client_id}, {"auth_url", c.auth_url},
                {"token_url", c.token_url},   {"scopes", c.scopes},       {"redirect_uri", c.redirect_uri}};
}

// params.set replaces a key that the endpoint's query already has, in its position, and appends
// new keys. Each value is escaped with form_escape first and handed over as already encoded, so a
// space becomes %20 and "+" becomes %2B. scope is sent only when there are scopes.
std::string authorization_url(const Config& config, std::string_view state, std::string_view challenge) {
    boost::urls::url url(config.auth_url);
    auto params = url.encoded_params();
    auto set = [&](std::string_view key, std::string_view value) {
        const std::string escaped = form_escape(value);
        params.set(key, boost::urls::pct_string_view(escaped));
    };
    set("response_type", "code");
    set("client_id", config.client_id);
    set("redirect_uri", config.redirect_uri);
    if (!config.scopes.empty()) set("scope", joined(config.scopes));
    set("state", state);
    set("code_challenge", challenge);
    set("code_challenge_method", "S256");
    return std::string(url.buffer());
}

// Any 2xx counts as success, and success needs an object with a non-empty string access_token. A
// missing or non-text token_type becomes "Bearer", a missing scope becomes the requested scopes
// joined, and a missing refresh_token becomes "".
Result<Token> read_token_reply(unsigned status, std::string_view body, std::int64_t now, const Config& config) {
    const json reply = corvid::json::parse_or_discarded(body);
    if (status >= 200 && status <= 299) {
        auto access = reply.is_object() ? reply.find("access_token") : reply.end();
        if (!reply.is_object() || access == reply.end() || !access->is_string() ||
            access->get_ref<const std::string&>().empty()) {
            return make_error(
                fmt::format("token endpoint: {} invalid_response: the reply holds no access_token", status));
        }
        Token t;
        t.access_token = access->get<std::string>();
        auto text = [&](const char* key, std::string fallback) {
            auto it = reply.find(key);
            return it != reply.end() && it->is_string() ? it->get<std::string>() : fallback;
        };
        t.token_type = text("token_type", "Bearer");
        t.refresh_token = text("refresh_token", "");
        t.scope = text("scope", joined(config.scopes));
        if (auto it = reply.find("expires_in"); it != reply.end()) {
            // expires_in is relative: now 1000 with expires_in 60 gives 1060, and "30" gives 1030.
            // An unreadable expires_in leaves no expiry, which lets the JWT's exp be tried.
            if (auto s = whole_seconds(*it)) t.expires_at = now + *s;
        }
        if (!t.expires_at) {
            // A JWT access token says itself when it ends.
            if (auto jwt = decode_jwt(t.access_token); jwt && jwt->payload.contains("exp")) {
                // exp is already absolute UNIX seconds, so it is not added to now: a payload
                // {"exp":5000} gives 5000 whatever now is.
                t.expires_at = whole_seconds(jwt->payload["exp"]);
            }
        }
        return t;
    }
    // Off 2xx, an object with a string "error" gives "error: description", or just the error when
    // no description came. Any other body gives the HTTP reason phrase for the status, for example
    // 500 gives "Internal Server Error".
    std::string error, description;
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
        error = reply["error"].get<std::string>();
        auto d = reply.find("error_description");
        if (d != reply.end() && d->is_string()) description = d->get<std::string>();
    } else {
        error = std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
        description = "the reply is not an OAuth error";
    }
    if (description.empty()) return make_error(fmt::format("token endpoint: {} {}", status, error));
    return make_error(fmt::format("token endpoint: {} {}: {}", status, error, description));
}

// redirect_uri must equal the one sent in authorization_url; both come from config.redirect_uri.
Form code_exchange_form(const Config& config, std::string_view code, std::string_view verifier) {
    return {{"grant_type", "authorization_code"},
            {"code", std::string(code)},
            {"redirect_uri", config.redirect_uri},
            {"code_verifier", std::string(verifier)}};
}

Form client_credentials_form(const Config& config) {
    Form form = {{"grant_type", "client_credentials"}};
    if (!config.scopes.empty()) form.emplace_back("scope", joined(config.scopes));
    return form;
}

Form refresh_form(std::string_view refresh_token) {
    return {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
}

// With a secret, the form is left untouched and the Authorization value is returned. The id and
// secret are each form-escaped before being joined with ":" and base64-encoded, so "a b" and
// "p:w+" become "a%20b:p%3Aw%2B". Without a secret, client_id is appended to the form and none is
// returned.
std::optional<std::string> client_auth(const Config& config, Form& form) {
    if (config.client_secret.empty()) {
        form.emplace_back("client_id", config.client_id);
        return std::nullopt;
    }
    return "Basic " + base64_encode(form_escape(config.client_id) + ":" + form_escape(config.client_secret));
}

// Whole seconds since the UNIX epoch from the wall clock, truncated.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns the new generation, which the caller keeps for store. Any Job taken under an earlier
// generation can no longer store its token.
std::uint64_t OAuthState::configure(Config config, std::optional<Pending> pending) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    pending_ = std::move(pending);
    token_.reset();
    return ++generation_;
}

void OAuthState::clear() {
    std::lock_guard lock(mutex_);
    config_.reset();
    pending_.reset();
    token_.reset();
    // Raising the generation here too makes store drop tokens that were still in flight when the
    // configuration was cleared.
    ++generation_;
}

// A mismatched state leaves the pending authorization in place, so the right callback still works.
// A matching one consumes it even when late, so a late callback cannot be retried. The limit uses
// the steady clock with a strict ">", so exactly 10 minutes is still accepted.
Result<OAuthState::Job> OAuthState::take_pending(std::string_view state, SteadyTime now) {
    std::lock_guard lock(mutex_);
    if (!pending_ || !config_) return make_error("no authorization is waiting for its callback");
    if (!same_secret(state, pending_->state))
        return make_error("the state does not match the authorization in progress");
    const bool late = now - pending_->created > pending_limit;
    // The verifier is moved out before pending_ is reset, and the Job carries the current
    // generation for store.
    Job job{*config_, std::move(pending_->verifier), generation_};
    pending_.reset();
    if (late) return make_error("the authorization took longer than 10 minutes; start it again");
    return job;
}

Result<OAuthState::Job> OAuthState::refresh_job() const {
    std::lock_guard lock(mutex_);
    // The generation is captured with the refresh token, so the result is dropped if the
    // configuration changes while the request runs.
    if (!config_ || !token_ || token_->refresh_token.empty()) return make_error("no refresh token");
    return Job{*config_, token_->refresh_token, generation_};
}

bool OAuthState::store(std::uint64_t generation, Token token) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    // A reply without a refresh token inherits the held one, so a refresh can run again.
    if (token.refresh_token.empty() && token_) token.refresh_token = token_->refresh_token;
    token_ = std::move(token);
    return true;
}

json OAuthState::status(std::int64_t now) const {
    std::lock_guard lock(mutex_);
    // Every key is always present, with null or false defaults, so the page sees a fixed shape.
    // Neither the secret nor any token is put in.
    json s = {{"config", config_ ? config_json(*config_) : json(nullptr)},
              {"has_token", token_.has_value()},
              {"has_refresh_token", token_ && !token_->refresh_token.empty()},
              {"expires_at", nullptr},
              {"is_expired", false},
              {"scope", nullptr},
              {"token_type", nullptr},
              {"decoded_header", nullptr},
              {"decoded_payload", nullptr}};
    if (!token_) return s;
    if (token_->expires_at) {
        s["expires_at"] = *token_->expires_at;
        // Uses the same now >= expires_at boundary as active_token: at 2000 a token that expires
        // at 2000 is already expired.
        s["is_expired"] = now >= *token_->expires_at;
    }
    if (!token_->scope.empty()) s["scope"] = token_->scope;
    if (!token_->token_type.empty()) s["token_type"] = token_->token_type;
    // Only the decoded header and payload of a JWT access token are shown; its signature segment
    // never is.
    if (auto jwt = decode_jwt(token_->access_token)) {
        s["decoded_header"] = std::move(jwt->header);
        s["decoded_payload"] = std::move(jwt->payload);
    }
    return s;
}

std::optional<std::string> OAuthState::active_token(std::int64_t now) const {
    std::lock_guard lock(mutex_);
    // A token with no expires_at stays active until it is replaced or cleared.
    if (!token_ || (token_->expires_at && now >= *token_->expires_at)) return std::nullopt;
    return token_->access_token;
}

std::string OAuthState::redact(std::string text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string_view> hidden;
    // The client secret, access token and refresh token are cut out in that order; an empty one
    // fails the length check below.
    if (config_) hidden.push_back(config_->client_secret);
    if (token_) {
        hidden.push_back(token_->access_token);
        hidden.push_back(token_->refresh_token);
    }
    for (auto h : hidden) {
        // Our own texts never carry a secret; this guards against a server
        // echoing one back. A short secret would match inside ordinary words
        // ("s" in "refused") and mangle the text while hiding nothing.
        if (h.size() < min_redacted_secret_chars) continue;
        // Every occurrence is replaced, including ones inside longer words: "xxabcd1234yy" becomes
        // "xx[hidden]yy".
        for (auto at = text.find(h); at != std::string::npos; at = text.find(h, at))
            text.replace(at, h.size(), "[hidden]");
    }
    return text;
}

}  // namespace corvid::sidecar::oauth
