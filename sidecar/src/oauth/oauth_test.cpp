/*
 * Checks the OAuth codec and client with GoogleTest: base64url and PKCE against fixed vectors,
 * form escaping, JWT splitting, configuration checks, the authorization URL, token reply reading,
 * client authentication, and OAuthState's pending, generation and redaction rules. page_config
 * supplies a valid code-grant configuration that each case changes with a JSON merge patch. Times
 * are passed in explicitly, as UNIX seconds or steady_clock points, so expiry and the ten-minute
 * limit are tested without waiting.
 */
#include <gtest/gtest.h>

#include <set>

#include "oauth/codec.h"
#include "oauth/oauth_client.h"

namespace {

using namespace corvid::sidecar::oauth;
using json = nlohmann::json;

TEST(OAuthCodec, Base64UrlEncodesAndDecodesTheRfcVectors) {
    struct Case {
        std::string bytes, text;
    };
    // These are the RFC 4648 vectors without their padding. The last case's output holds "-" and
    // "_", where base64_encode of the same bytes gives "+" and "/".
    const Case cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64url_decode("Zm8="), "fo");  // padding is taken too
    // Refused: a single character, five characters (5 mod 4 is 1, which no byte count produces),
    // "+" and "/" from the standard alphabet, and a space.
    for (const char* bad : {"Z", "Zm9vY", "Zm+v", "Zm9v/w", "Zm 9v"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(OAuthCodec, PkceMatchesRfc7636AndVerifiersAreFreshAndUnreserved) {
    // Worked out apart, with Python's hashlib and base64.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
    // Fifty verifiers of 48 random bytes each must all be distinct, each 64 characters long and
    // drawn only from the unreserved set.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto v = new_code_verifier();
        ASSERT_EQ(v.size(), 64u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(OAuthCodec, FormValuesKeepEveryCharacterThatAFormDecoderWouldChange) {
    // A space becomes %20 rather than "+", and "+" itself becomes %2B, so a form decoder that
    // reads "+" as a space cannot change the value. The two UTF-8 bytes of "é" are escaped one by
    // one, and "~._-" stay as they are.
    EXPECT_EQ(form_escape("a b+c&d=e/%\xc3\xa9~._-"), "a%20b%2Bc%26d%3De%2F%25%C3%A9~._-");
    EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"refresh_token", "r+/="}}),
              "grant_type=refresh_token&refresh_token=r%2B%2F%3D");
}

TEST(OAuthCodec, JwtPartsAreDecodedWithoutVerificationOrRefused) {
    const std::string header = base64url_encode(R"({"alg":"RS256","kid":"k"})");
    const std::string payload = base64url_encode(R"({"sub":"u","exp":17})");
    // The third segment is never decoded, so any text there is accepted.
    auto parts = decode_jwt(header + "." + payload + ".c2ln");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->header, json::parse(R"({"alg":"RS256","kid":"k"})"));
    EXPECT_EQ(parts->payload["exp"], 17);
    EXPECT_TRUE(decode_jwt(header + "." + payload + "."));  // unsigned ("alg":"none")
    // Refused, in order: no dot, one dot, three dots, a payload that is not base64url, a payload
    // that is an array, and a header that is not JSON.
    const std::string refused[] = {
        "opaque-token",
        header + "." + payload,
        header + "." + payload + ".s.x",
        header + ".%%%.s",
        header + "." + base64url_encode("[1]") + ".s",
        base64url_encode("not json") + "." + payload + ".s",
    };
    for (const auto& t : refused) EXPECT_FALSE(decode_jwt(t)) << t;
}

// In merge_patch, a null value removes the key, so {"grant_type": nullptr} tests an absent key,
// which read_config treats as "".
json page_config(json change) {
    json c = {{"grant_type", "authorization_code"},
              {"client_id", "app"},
              {"client_secret", ""},
              {"auth_url", "https://id.example/authorize"},
              {"token_url", "https://id.example/token"},
              {"scopes", {"openid", "profile"}},
              {"redirect_uri", ""}};
    c.merge_patch(change);
    return c;
}

TEST(OAuthConfig, TheDebuggersSevenKeysAreCheckedBeforeAnythingStarts) {
    struct Case {
        json change;
        std::string error;  // empty: accepted
    };
    // Every case is read with port 8765, and each expected error is the first check in
    // read_config's order that fails.
    const Case cases[] = {
        {json::object(), ""},
        {{{"grant_type", "implicit"}}, R"(grant_type must be "authorization_code" or "client_credentials")"},
        {{{"grant_type", nullptr}}, R"(grant_type must be "authorization_code" or "client_credentials")"},
        {{{"client_id", ""}}, "client_id is required"},
        {{{"client_id", 7}}, "client_id must be a text"},
        {{{"token_url", "ftp://id.example/token"}}, "token_url must be an http or https URL"},
        {{{"token_url", "/token"}}, "token_url must be an http or https URL"},
        {{{"auth_url", ""}}, "auth_url must be an http or https URL"},
        {{{"auth_url", "javascript:alert(1)"}}, "auth_url must be an http or https URL"},
        {{{"grant_type", "client_credentials"}, {"auth_url", ""}}, ""},
        {{{"scopes", {"openid", 3}}}, "scopes must be a list of texts"},
        {{{"scopes", 3}}, "scopes must be a list of texts"},
        {{{"redirect_uri", "http://127.0.0.1:8765/oauth/callback"}}, ""},
        {{{"redirect_uri", "http://localhost:8765/oauth/callback"}}, ""},
        {{{"redirect_uri", "http://evil.example:8765/oauth/callback"}},
         "redirect_uri must be this sidecar's callback, http://127.0.0.1:8765/oauth/callback"},
        {{{"redirect_uri", "http://127.0.0.1:8766/oauth/callback"}},
         "redirect_uri must be this sidecar's callback, http://127.0.0.1:8765/oauth/callback"},
        {{{"redirect_uri", "https://127.0.0.1:8765/oauth/callback"}},
         "redirect_uri must be this sidecar's callback, http://127.0.0.1:8765/oauth/callback"},
        {{{"redirect_uri", "http://127.0.0.1:8765/oauth/callback?next=x"}},
         "redirect_uri must be this sidecar's callback, http://127.0.0.1:8765/oauth/callback"},
    };
    for (const auto& c : cases) {
        auto r = read_config(page_config(c.change), 8765);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.change.dump() << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.change.dump();
            EXPECT_EQ(r.error(), c.error) << c.change.dump();
        }
    }
    // A body that is not an object is refused before any key is read.
    EXPECT_FALSE(read_config(json::array(), 8765));
    // A string with extra spaces is split into two scopes, and the empty redirect_uri becomes the
    // default for port 9100.
    auto defaults = read_config(page_config({{"scopes", " openid  email "}}), 9100);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->redirect_uri, "http://127.0.0.1:9100/oauth/callback");
    EXPECT_EQ(defaults->scopes, (std::vector<std::string>{"openid", "email"}));
    // What the status shows of it: never the secret.
    auto shown = config_json(*read_config(page_config({{"client_secret", "hush"}}), 1));
    EXPECT_FALSE(shown.contains("client_secret"));
    EXPECT_EQ(shown.dump().find("hush"), std::string::npos);
}

TEST(OAuthConfig, TheAuthorizationUrlKeepsTheEndpointsQueryAndAddsTheCodeFlow) {
    // The endpoint's own client_id=old is overwritten in its place, and tenant keeps its original
    // escaping.
    auto c = read_config(page_config({{"auth_url", "https://id.example/authorize?tenant=a%20b&client_id=old"},
                                      {"client_id", "my app+1"}}),
                         8765);
    ASSERT_TRUE(c);
    EXPECT_EQ(authorization_url(*c, "st", "ch"),
              "https://id.example/authorize?tenant=a%20b&client_id=my%20app%2B1&response_type=code"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Foauth%2Fcallback&scope=openid%20profile&state=st"
              "&code_challenge=ch&code_challenge_method=S256");
}

TEST(OAuthTokens, TheTokenEndpointsAnswersAreReadOrNamed) {
    Config c = *read_config(page_config(json::object()), 1);
    // An unsigned JWT whose payload holds only exp, used to take the expiry from the token itself.
    const std::string jwt = base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(R"({"exp":5000})") + ".";
    auto full = read_token_reply(
        200, R"({"access_token":"at","token_type":"bearer","expires_in":60,"refresh_token":"rt","scope":"openid"})",
        1000, c);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->access_token, "at");
    EXPECT_EQ(full->token_type, "bearer");
    EXPECT_EQ(full->refresh_token, "rt");
    EXPECT_EQ(full->scope, "openid");
    EXPECT_EQ(full->expires_at, 1060);
    // now is 1000 throughout: expires_in 60 gives 1060, "30" gives 1030, and the JWT's exp 5000 is
    // taken as it stands.
    auto bare = read_token_reply(200, R"({"access_token":"at"})", 1000, c);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->token_type, "Bearer");
    EXPECT_EQ(bare->scope, "openid profile");  // as asked, when the answer names none
    EXPECT_EQ(bare->expires_at, std::nullopt);
    EXPECT_EQ(read_token_reply(200, R"({"access_token":"at","expires_in":"30"})", 1000, c)->expires_at, 1030);
    EXPECT_EQ(read_token_reply(200, json{{"access_token", jwt}}.dump(), 1000, c)->expires_at, 5000);

    struct Case {
        unsigned status;
        std::string body, error;
    };
    // A 2xx reply without a token and a non-JSON 2xx reply both give invalid_response. A 500 with
    // a body that is not an OAuth error falls back to the reason phrase.
    const Case cases[] = {
        {200, R"({"token_type":"Bearer"})", "token endpoint: 200 invalid_response: the reply holds no access_token"},
        {200, "<html>", "token endpoint: 200 invalid_response: the reply holds no access_token"},
        {400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})",
         "token endpoint: 400 invalid_grant: PKCE verification failed"},
        {401, R"({"error":"invalid_client"})", "token endpoint: 401 invalid_client"},
        {500, "oops", "token endpoint: 500 Internal Server Error: the reply is not an OAuth error"},
    };
    for (const auto& k : cases) {
        auto r = read_token_reply(k.status, k.body, 1000, c);
        ASSERT_FALSE(r) << k.body;
        EXPECT_EQ(r.error(), k.error);
    }
}

TEST(OAuthTokens, ClientsWithASecretUseBasicAndPublicOnesNameThemselvesInTheForm) {
    // The Basic value is built from the escaped id and secret, and the form gets no client_id.
    Config c = *read_config(page_config({{"client_id", "a b"}, {"client_secret", "p:w+"}}), 1);
    Form form = refresh_form("r");
    EXPECT_EQ(client_auth(c, form), "Basic " + base64_encode("a%20b:p%3Aw%2B"));
    EXPECT_EQ(form_body(form), "grant_type=refresh_token&refresh_token=r");
    // Once the secret is cleared, client_id is appended after the fields the form already holds.
    c.client_secret.clear();
    EXPECT_EQ(client_auth(c, form), std::nullopt);
    EXPECT_EQ(form_body(form), "grant_type=refresh_token&refresh_token=r&client_id=a%20b");
    EXPECT_EQ(form_body(code_exchange_form(c, "k", "v")),
              "grant_type=authorization_code&code=k&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth%2Fcallback&code_"
              "verifier=v");
    EXPECT_EQ(form_body(client_credentials_form(c)), "grant_type=client_credentials&scope=openid%20profile");
}

TEST(OAuthState, APendingAuthorizationServesItsOwnStateOnceWithinTenMinutes) {
    OAuthState state;
    Config c = *read_config(page_config(json::object()), 1);
    const auto t0 = std::chrono::steady_clock::now();
    // t0 is fixed, so the wrong state and the prefix "righ" are refused without consuming the
    // pending authorization, nine minutes later is accepted, and a second take finds nothing.
    auto generation = state.configure(c, OAuthState::Pending{"right", "verifier", t0});
    auto wrong = state.take_pending("wrong", t0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the state does not match the authorization in progress");
    EXPECT_FALSE(state.take_pending("righ", t0));
    auto job = state.take_pending("right", t0 + std::chrono::minutes(9));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->verifier_or_refresh, "verifier");
    EXPECT_EQ(job->generation, generation);
    auto again = state.take_pending("right", t0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no authorization is waiting for its callback");

    state.configure(c, OAuthState::Pending{"late", "v", t0});
    // One second past ten minutes is refused, and that attempt still consumes the pending
    // authorization, so even an in-time retry then fails.
    auto late = state.take_pending("late", t0 + std::chrono::minutes(10) + std::chrono::seconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the authorization took longer than 10 minutes; start it again");
    EXPECT_FALSE(state.take_pending("late", t0));
}

TEST(OAuthState, TokensLandOnlyForTheirConfigurationAndShowNothingSecret) {
    OAuthState state;
    Config c = *read_config(page_config({{"client_secret", "the-secret"}}), 1);
    auto first = state.configure(c, std::nullopt);
    EXPECT_EQ(state.refresh_job().error(), "no refresh token");
    const std::string jwt = base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(R"({"sub":"u"})") + ".sig";
    // The Token fields are access, refresh, type, scope and expires_at; with expiry at 2000 the
    // token is active at 1999 and not at 2000.
    ASSERT_TRUE(state.store(first, Token{jwt, "refresh-1", "Bearer", "openid", 2000}));
    EXPECT_EQ(state.active_token(1999), jwt);
    EXPECT_EQ(state.active_token(2000), std::nullopt);
    auto s = state.status(1500);
    EXPECT_EQ(s["has_token"], true);
    EXPECT_EQ(s["has_refresh_token"], true);
    EXPECT_EQ(s["expires_at"], 2000);
    EXPECT_EQ(s["is_expired"], false);
    EXPECT_EQ(state.status(2000)["is_expired"], true);
    EXPECT_EQ(s["decoded_header"], json::parse(R"({"alg":"HS256"})"));
    EXPECT_EQ(s["decoded_payload"], json::parse(R"({"sub":"u"})"));
    // The status dump never holds the secret, the refresh token or the JWT's signature segment.
    for (const char* hidden : {"the-secret", "refresh-1", "sig"})
        EXPECT_EQ(s.dump().find(hidden), std::string::npos) << hidden;
    // The whole JWT is cut out as the access token, and the secret and refresh token are cut out
    // too.
    EXPECT_EQ(state.redact("a the-secret b " + jwt + " refresh-1"), "a [hidden] b [hidden] [hidden]");

    // A refresh answer without a refresh token keeps the old one.
    auto job = state.refresh_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->verifier_or_refresh, "refresh-1");
    // A stored token without a refresh token keeps "refresh-1". "opaque" is not a JWT, so its
    // decoded payload is null.
    ASSERT_TRUE(state.store(job->generation, Token{"opaque", "", "Bearer", "", std::nullopt}));
    EXPECT_EQ(state.refresh_job()->verifier_or_refresh, "refresh-1");
    EXPECT_EQ(state.active_token(1u << 30), "opaque");  // no expiry: active until replaced
    EXPECT_EQ(state.status(0)["decoded_payload"], nullptr);

    // A token that comes back after a clear or a new configuration is dropped.
    state.clear();
    // clear raised the generation, so the job's token is refused.
    EXPECT_FALSE(state.store(job->generation, Token{"late", "", "Bearer", "", std::nullopt}));
    EXPECT_EQ(state.status(0)["has_token"], false);
    EXPECT_EQ(state.status(0)["config"], nullptr);
    // Configuring twice leaves `second` one generation behind, so its token is refused too.
    auto second = state.configure(c, std::nullopt);
    state.configure(c, std::nullopt);
    EXPECT_FALSE(state.store(second, Token{"late", "", "Bearer", "", std::nullopt}));
    EXPECT_EQ(state.active_token(0), std::nullopt);
}

TEST(OAuthState, OnlySecretsOfEightCharactersOrMoreAreCutOutOfTexts) {
    struct Case {
        const char* secret;
        std::string text, expected;
    };
    // Seven characters are left in place and eight are cut out, including occurrences inside other
    // words.
    const Case cases[] = {
        {"s", "Connection refused", "Connection refused"},
        {"abc1234", "token abc1234 refused", "token abc1234 refused"},  // seven: left as it is
        {"abcd1234", "token abcd1234 refused, again abcd1234", "token [hidden] refused, again [hidden]"},
        {"abcd1234", "xxabcd1234yy", "xx[hidden]yy"},
    };
    for (const auto& c : cases) {
        OAuthState state;
        state.configure(*read_config(page_config({{"client_secret", c.secret}}), 1), std::nullopt);
        EXPECT_EQ(state.redact(c.text), c.expected) << c.secret;
    }
    // The tokens are measured the same way.
    OAuthState state;
    // The three-character access token "tok" is not cut out of "stock", while the secret and the
    // refresh token are.
    auto generation = state.configure(*read_config(page_config({{"client_secret", "long-secret"}}), 1), std::nullopt);
    ASSERT_TRUE(state.store(generation, Token{"tok", "refresh-token", "Bearer", "", std::nullopt}));
    EXPECT_EQ(state.redact("stock long-secret refresh-token"), "stock [hidden] [hidden]");
}

}  // namespace
