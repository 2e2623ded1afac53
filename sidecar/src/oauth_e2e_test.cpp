// The OAuth client of the real serve (and of proxy mode) against a fake
// authorisation server (sidecar/tests/fake_oauth_server.mjs), followed as a
// browser would follow it.
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "common/process.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"
#include "testing/child_process.h"
#include "testing/curl_request.h"
#include "testing/e2e_setup.h"
#include "testing/hostile_peer.h"
#include "testing/other_user.h"

namespace {

using namespace corvid::sidecar::testing;

// Serve and the proxy are started with this through CRVD_AUTH_TOKEN; management calls send it as
// X-Auth-Token, while browser-like calls send nothing.
const std::string api_token(64, 'o');
// Characters a form decoder would change, so that a secret sent without
// escaping fails.
const std::string secret = "s3cret+with/odd&chars=ok";

// A process of the test, killed when it goes.
using Proc = ChildProcess;

// The fake authorisation server: one client with the secret, one public.
struct FakeAuthServer {
    // Registers two clients: "corvid-test" with the secret and "corvid-public" with none. The
    // script is run from tests_dir.
    Proc proc{{"node",
               {"fake_oauth_server.mjs", "--client", "corvid-test=" + secret, "--client", "corvid-public"},
               {},
               tests_dir}};
    // The first stdout line is the port. It is declared after proc so the process exists when this
    // initialiser runs. An empty value means the server did not start, and the fixtures assert
    // against that.
    std::string port = proc.first_stdout();
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    json get(const std::string& path) const {
        return corvid::sidecar::testing::curl_request("GET", url(path), {}).js();
    }
    // The token requests it got, oldest first.
    std::vector<json> token_requests() const {
        std::vector<json> out;
        // The server's request log holds every path it served, so only "/token" entries are kept.
        for (auto& r : get("/_requests")) {
            if (r["path"] == "/token") out.push_back(r);
        }
        return out;
    }
};

// One field of a form body, still escaped; none when absent.
std::optional<std::string> form_field(const std::string& body, const std::string& name) {
    // `<=` lets a trailing empty pair after a final '&' still be looked at. With body "a=1&b",
    // name "b" gives "" (a name without '='), and name "c" gives nullopt. Values stay escaped, so
    // callers compare escaped text such as "%3A".
    for (std::size_t at = 0; at <= body.size();) {
        auto end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        auto pair = body.substr(at, end - at);
        auto eq = pair.find('=');
        // When there is no '=', eq is npos, so substr(0, eq) is the whole pair.
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return std::nullopt;
}

// Gives "" both for an unparsable URL and for a missing parameter, so an empty result does not
// prove the parameter was there. params() yields decoded values, so a scope arrives as "openid
// profile".
std::string query_param(const std::string& url, const std::string& name) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return "";
    auto it = u->params().find(name);
    return it == u->params().end() ? "" : std::string((*it).value);
}

// The configuration as the page sends it. The empty URLs are placeholders that configure() fills
// with the fake server's endpoints; direct callers must set them themselves.
json page_config(json change) {
    json c = {{"grant_type", "authorization_code"},
              {"client_id", "corvid-test"},
              {"client_secret", secret},
              {"auth_url", ""},
              {"token_url", ""},
              {"scopes", {"openid", "profile"}},
              {"redirect_uri", ""}};
    // A JSON merge patch: a null in `change` deletes the key. {"auth_url", nullptr} therefore
    // drops auth_url entirely, as client-credentials configurations do.
    c.merge_patch(change);
    return c;
}

// Members are initialised in declaration order: the auth server, directory, port and database path
// all exist before serve_ is launched with them.
class OAuthServe : public ::testing::Test {
protected:
    // Every answer of serve, the callback pages included, for the check that
    // none holds a secret.
    Reply call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        // Every answer body is kept in answers_ so expect_nothing_secret can search it later.
        auto r = corvid::sidecar::testing::curl_request(
            method, base() + path, {"X-Auth-Token: " + api_token, "Content-Type: application/json"}, body);
        answers_.push_back(r.body);
        return r;
    }
    json status() { return call("GET", "/oauth/status").js(); }
    json configure(json change) {
        json c = page_config(std::move(change));
        // Only "" is replaced; a key removed through a null stays absent.
        if (c["auth_url"] == "") c["auth_url"] = auth.url("/authorize");
        if (c["token_url"] == "") c["token_url"] = auth.url("/token");
        return call("POST", "/oauth/configure", c.dump()).js();
    }
    // What a browser does with the authorization URL: the authorisation
    // server's redirect, then the callback it names (without our token).
    Reply follow(const std::string& auth_url, std::string* callback = nullptr) {
        // The fake server answers the authorization URL with a 302 whose Location is serve's
        // callback carrying code and state. Browse sends no X-Auth-Token, as a browser would not.
        auto to_server = corvid::sidecar::testing::curl_request("GET", auth_url, {});
        EXPECT_EQ(to_server.status, 302) << to_server.body;
        const std::string location = to_server.headers["location"];
        // Handing the callback URL back lets a test replay it later.
        if (callback) *callback = location;
        return browse(location);
    }
    Reply browse(const std::string& url) {
        auto r = corvid::sidecar::testing::curl_request("GET", url, {});
        answers_.push_back(r.body);
        return r;
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // Neither the secret nor any token handed out shows in an answer, a log
    // line or the store's files.
    void expect_nothing_secret() {
        // The fake server's /_issued list supplies every access and refresh token it handed out,
        // since the test never sees them otherwise.
        std::vector<std::string> hidden = {secret};
        for (auto& t : auth.get("/_issued")) {
            hidden.push_back(t["access_token"]);
            if (t["refresh_token"].is_string()) hidden.push_back(t["refresh_token"]);
        }
        std::vector<std::pair<std::string, std::string>> places;
        for (auto& a : answers_) places.emplace_back("an answer", a);
        places.emplace_back("serve's log", serve_.err());
        // The database file and its SQLite -wal and -shm companions are all searched, since fresh
        // writes can sit in the WAL.
        for (const char* ext : {"", "-wal", "-shm"})
            places.emplace_back(db_ + ext, corvid::testing::read_file(db_ + ext));
        for (const auto& h : hidden) {
            for (const auto& [where, text] : places)
                EXPECT_EQ(text.find(h), std::string::npos) << where << " holds " << h;
        }
    }

    FakeAuthServer auth;
    TempDir dir_;
    unsigned short port_ = free_port();
    std::string db_ = (dir_ / "t.db").string();
    Proc serve_{{SIDECAR_EXE,
                 {"serve", "--ws-port", std::to_string(port_), "--db", db_},
                 {{"CRVD_AUTH_TOKEN", api_token}},
                 {}}};
    std::vector<std::string> answers_;

    // Waits for serve to log "listening on" before any call reaches its port.
    void SetUp() override {
        ASSERT_FALSE(auth.port.empty());
        ASSERT_TRUE(serve_.wait_stderr("listening on")) << serve_.err();
    }
};

TEST_F(OAuthServe, TheCodeGrantRunsEndToEndWithPkceAndBasicThenRefreshesAndClears) {
    // Before any configuration, every field is null or false.
    EXPECT_EQ(status(), json::parse(R"({"ok":true,"status":{"config":null,"has_token":false,"has_refresh_token":false,
        "expires_at":null,"is_expired":false,"scope":null,"token_type":null,"decoded_header":null,"decoded_payload":null}})"));
    json conf = configure(json::object());
    ASSERT_EQ(conf["ok"], true) << conf.dump();
    const std::string auth_url = conf["auth_url"];
    const std::string callback = fmt::format("http://127.0.0.1:{}/oauth/callback", port_);
    // rfind(prefix, 0) == 0 is a starts-with check, used throughout.
    EXPECT_EQ(auth_url.rfind(auth.url("/authorize?"), 0), 0u) << auth_url;
    EXPECT_EQ(query_param(auth_url, "response_type"), "code");
    EXPECT_EQ(query_param(auth_url, "client_id"), "corvid-test");
    EXPECT_EQ(query_param(auth_url, "redirect_uri"), callback);
    EXPECT_EQ(query_param(auth_url, "scope"), "openid profile");
    EXPECT_EQ(query_param(auth_url, "code_challenge_method"), "S256");
    // A PKCE S256 challenge is the unpadded base64url of a SHA-256 digest, which is always 43
    // characters.
    EXPECT_EQ(query_param(auth_url, "code_challenge").size(), 43u);
    EXPECT_GE(query_param(auth_url, "state").size(), 32u);
    EXPECT_EQ(auth_url.find(secret), std::string::npos);
    // A second authorization gets a state and challenge of its own.
    json again = configure(json::object());
    // Configuring again replaces the pending authorization with a fresh state and challenge.
    EXPECT_NE(query_param(again["auth_url"], "state"), query_param(auth_url, "state"));
    EXPECT_NE(query_param(again["auth_url"], "code_challenge"), query_param(auth_url, "code_challenge"));
    // Only the latest one is pending.
    EXPECT_EQ(follow(auth_url).status, 400);

    std::string came_back;
    auto page = follow(again["auth_url"], &came_back);
    EXPECT_EQ(came_back.rfind(callback + "?", 0), 0u) << came_back;
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Authorization complete"), std::string::npos) << page.body;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");

    auto tokens = auth.token_requests();
    ASSERT_EQ(tokens.size(), 1u);
    const auto& exchange = tokens[0];
    EXPECT_EQ(exchange["headers"]["content-type"], "application/x-www-form-urlencoded");
    // The confidential client authenticates with Basic, so client_id and client_secret must be
    // absent from the form.
    EXPECT_EQ(exchange["headers"]["authorization"].get<std::string>().rfind("Basic ", 0), 0u);
    const std::string form = exchange["body"];
    EXPECT_EQ(form_field(form, "grant_type"), "authorization_code");
    // A 64-character verifier lies within PKCE's 43–128 range.
    EXPECT_EQ(form_field(form, "code_verifier").value_or("").size(), 64u);
    // The form value is still escaped, so the colon and slashes show as %3A and %2F.
    EXPECT_EQ(form_field(form, "redirect_uri"), fmt::format("http%3A%2F%2F127.0.0.1%3A{}%2Foauth%2Fcallback", port_));
    EXPECT_EQ(form_field(form, "client_id"), std::nullopt);  // it is in the Basic credentials
    EXPECT_EQ(form_field(form, "client_secret"), std::nullopt);

    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    json s = status()["status"];
    // The configuration shown in status leaves out client_secret.
    EXPECT_EQ(s["config"],
              json::parse(fmt::format(
                  R"({{"grant_type":"authorization_code","client_id":"corvid-test","auth_url":"{}","token_url":"{}",
            "scopes":["openid","profile"],"redirect_uri":"{}"}})",
                  auth.url("/authorize"), auth.url("/token"), callback)));
    EXPECT_EQ(s["has_token"], true);
    EXPECT_EQ(s["has_refresh_token"], true);
    EXPECT_EQ(s["token_type"], "Bearer");
    EXPECT_EQ(s["scope"], "openid profile");
    EXPECT_EQ(s["is_expired"], false);
    // The fake server issues one-hour tokens; 30 seconds of slack covers the time between issue
    // and this clock reading.
    EXPECT_NEAR(s["expires_at"].get<double>(), now + 3600, 30);
    EXPECT_EQ(s["decoded_header"]["alg"], "HS256");
    EXPECT_EQ(s["decoded_payload"]["aud"], "corvid-test");
    EXPECT_EQ(s["decoded_payload"]["sub"], "user-1");

    // The callback serves once.
    auto reused = browse(came_back);
    EXPECT_EQ(reused.status, 400);
    // A replayed callback finds nothing pending and makes no second token request.
    EXPECT_NE(reused.body.find("no authorization is waiting for its callback"), std::string::npos) << reused.body;
    EXPECT_EQ(auth.token_requests().size(), 1u);

    auto refreshed = call("POST", "/oauth/refresh");
    EXPECT_EQ(refreshed.status, 200);
    EXPECT_EQ(refreshed.js(), json::parse(R"({"ok":true})"));
    tokens = auth.token_requests();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(form_field(tokens[1]["body"], "grant_type"), "refresh_token");
    // The refresh must send the refresh token issued by the first exchange.
    EXPECT_EQ(form_field(tokens[1]["body"], "refresh_token"), auth.get("/_issued")[0]["refresh_token"]);
    json after = status()["status"];
    EXPECT_EQ(after["has_token"], true);
    // A different jti shows that a new token replaced the old one.
    EXPECT_NE(after["decoded_payload"]["jti"], s["decoded_payload"]["jti"]);

    // Clearing removes both configuration and token, so a later refresh has nothing to use.
    EXPECT_EQ(call("DELETE", "/oauth/clear").js(), json::parse(R"({"ok":true})"));
    EXPECT_EQ(status()["status"]["config"], nullptr);
    EXPECT_EQ(status()["status"]["has_token"], false);
    auto none = call("POST", "/oauth/refresh");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.js(), json::parse(R"({"ok":false,"error":"no refresh token"})"));
    expect_nothing_secret();
}

TEST_F(OAuthServe, OnlyThePendingStateOpensTheCallbackAndAnAuthorizationServersRefusalIsShown) {
    json conf = configure(json::object());
    ASSERT_EQ(conf["ok"], true) << conf.dump();
    const std::string state = query_param(conf["auth_url"], "state");
    struct Case {
        const char* what;
        std::string query;
        const char* says;
    };
    // "x" + state is longer and state.substr(1) is shorter: neither a prefix nor a truncation of
    // the right state may pass.
    const Case refused[] = {
        {"no state", "?code=abc", "This answer carries no state."},
        {"a wrong state", "?code=abc&state=x" + state, "the state does not match the authorization in progress"},
        {"a state cut short", "?code=abc&state=" + state.substr(1),
         "the state does not match the authorization in progress"},
    };
    for (const auto& c : refused) {
        auto r = browse(base() + "/oauth/callback" + c.query);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body;
    }
    // None of the refused callbacks may reach the token endpoint.
    EXPECT_TRUE(auth.token_requests().empty());
    // Those left the authorization pending.
    ASSERT_EQ(follow(conf["auth_url"]).status, 200);
    EXPECT_EQ(status()["status"]["has_token"], true);

    // The user says no at the authorisation server.
    json next = configure(json::object());
    EXPECT_EQ(status()["status"]["has_token"], false);  // a new configuration forgets the old token
    // The '+' in error_description is decoded to a space, giving "the user said no".
    auto denied = browse(base() + "/oauth/callback?error=access_denied&error_description=the+user+said+no&state=" +
                         query_param(next["auth_url"], "state"));
    EXPECT_EQ(denied.status, 400);
    EXPECT_NE(denied.body.find("access_denied: the user said no"), std::string::npos) << denied.body;
    // Written before the page is answered, but read from serve's stderr as it comes.
    EXPECT_TRUE(serve_.wait_stderr("access_denied: the user said no")) << serve_.err();
    expect_nothing_secret();
}

TEST_F(OAuthServe, APublicClientNamesItselfInTheFormAndSendsNoBasic) {
    // A public client has an empty secret. With no scopes, the scope parameter is empty, though
    // query_param cannot tell empty from absent.
    json conf = configure({{"client_id", "corvid-public"}, {"client_secret", ""}, {"scopes", json::array()}});
    ASSERT_EQ(conf["ok"], true) << conf.dump();
    EXPECT_EQ(query_param(conf["auth_url"], "scope"), "");
    ASSERT_EQ(follow(conf["auth_url"]).status, 200);
    auto tokens = auth.token_requests();
    ASSERT_EQ(tokens.size(), 1u);
    // Without a secret there is no Basic header; the client names itself in the form instead.
    EXPECT_FALSE(tokens[0]["headers"].contains("authorization"));
    EXPECT_EQ(form_field(tokens[0]["body"], "client_id"), "corvid-public");
    EXPECT_EQ(status()["status"]["has_token"], true);
    expect_nothing_secret();
}

TEST_F(OAuthServe, ClientCredentialsAreFetchedAtOnceAndTheTokenEndpointsErrorsAreNamed) {
    // A null auth_url removes the key, since client credentials need no browser step. Configure
    // fetches the token at once and answers only {"ok":true}, with no auth_url.
    json got = configure({{"grant_type", "client_credentials"}, {"auth_url", nullptr}});
    EXPECT_EQ(got, json::parse(R"({"ok":true})"));
    auto tokens = auth.token_requests();
    ASSERT_EQ(tokens.size(), 1u);
    // The exact body: scopes are joined by a space escaped as %20, and nothing else is sent
    // besides the grant type.
    EXPECT_EQ(tokens[0]["body"], "grant_type=client_credentials&scope=openid%20profile");
    EXPECT_EQ(tokens[0]["headers"]["authorization"].get<std::string>().rfind("Basic ", 0), 0u);
    json s = status()["status"];
    EXPECT_EQ(s["has_token"], true);
    EXPECT_EQ(s["has_refresh_token"], false);
    EXPECT_EQ(s["decoded_payload"]["sub"], "corvid-test");
    EXPECT_EQ(call("POST", "/oauth/refresh").js()["error"], "no refresh token");

    // A port from free_port with nothing listening on it, so the connection is refused.
    const std::string closed = fmt::format("http://127.0.0.1:{}/token", free_port());
    struct Case {
        json change;
        std::string error;
    };
    // Each error is matched as a prefix. The 1048576 in the last case equals
    // max_token_reply_bytes, and /endless-token sends more than that.
    const Case cases[] = {
        {{{"client_secret", "wrong"}}, "token endpoint: 401 invalid_client: client authentication failed"},
        {{{"client_id", "corvid-public"}, {"client_secret", ""}},
         "token endpoint: 400 unauthorized_client: a public client has no client credentials"},
        {{{"token_url", auth.url("/elsewhere")}}, "token endpoint: 404 not_found"},
        {{{"token_url", closed}}, "token endpoint: cannot connect to "},
        {{{"token_url", auth.url("/endless-token")}}, "token endpoint: the reply is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        json change = c.change;
        change["grant_type"] = "client_credentials";
        json r = configure(change);
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r.dump();
        // A failed configuration leaves no token behind, including the one fetched earlier in this
        // test.
        EXPECT_EQ(status()["status"]["has_token"], false) << c.change.dump();
    }
    // A configuration that cannot work is refused before anything is sent.
    const auto before = auth.token_requests().size();
    // A non-http token_url is rejected with 400 during validation, and the request count shows
    // nothing reached the fake server.
    auto bad = call("POST", "/oauth/configure", page_config({{"token_url", "file:///etc/passwd"}}).dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.js(), json::parse(R"({"ok":false,"error":"token_url must be an http or https URL"})"));
    EXPECT_EQ(auth.token_requests().size(), before);
    expect_nothing_secret();
}

// A token endpoint whose answer's chunk line never ends: the configuration
// fails at once with why, and serve does not grow with what it sends.
TEST_F(OAuthServe, ATokenEndpointWhoseChunkLineNeverEndsFailsAtOnceWithoutServeGrowing) {
    // A hostile server that sends hostile_bytes of a chunk-size line with no end.
    Proc endless{{"node", {"hostile_http.mjs", "chunk-line", "json", std::to_string(hostile_bytes)}, {}, tests_dir}};
    const std::string port = endless.first_stdout();
    ASSERT_FALSE(port.empty());
    // Serve's peak memory in KiB is read before and after, and the difference must stay under
    // growth_bound_kib, so the unending line is not buffered.
    const long idle_kib = peak_kib(serve_.pid());
    json r = configure({{"grant_type", "client_credentials"},
                        {"auth_url", nullptr},
                        {"token_url", fmt::format("http://127.0.0.1:{}/token", port)}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    // The failure must name the line that ran on, not a timeout.
    EXPECT_EQ(r.value("error", "").rfind("token endpoint: reading the reply failed: a line of the message", 0), 0u)
        << r.dump();
    const long peak = peak_kib(serve_.pid());
    std::cout << fmt::format("serve's OAuth client: idle {} KiB, peak {} KiB\n", idle_kib, peak);
    EXPECT_LT(peak - idle_kib, growth_bound_kib);
    EXPECT_EQ(status()["status"]["has_token"], false);
}

// A proxy and its upstream, which records what reaches it.
struct ProxyRun {
    // The upstream answers every request with the same JSON-RPC result and records what it
    // received.
    corvid::testing::TestHttpServer upstream{[](const corvid::testing::RecordedRequest&) {
        return corvid::testing::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }};
    unsigned short port = free_port();
    // The Authorization header the upstream got for a request carrying `sent`
    // ("" when it got none).
    std::string forwarded_authorization(const std::vector<std::string>& sent) {
        // The caller's own headers are appended after Content-Type.
        std::vector<std::string> headers = {"Content-Type: application/json"};
        headers.insert(headers.end(), sent.begin(), sent.end());
        auto r = corvid::sidecar::testing::curl_request("POST", fmt::format("http://127.0.0.1:{}/mcp", port), headers,
                                                        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        EXPECT_EQ(r.status, 200) << r.body;
        auto seen = upstream.requests();
        // "<nothing forwarded>" marks a request that never reached the upstream, as opposed to ""
        // for one that arrived without Authorization.
        return seen.empty() ? "<nothing forwarded>" : seen.back().header("authorization");
    }
};

// Proxy mode holding a token from the fake authorisation server.
class OAuthProxyHolding : public ::testing::Test {
protected:
    // Waits for both the proxy's and the management port's startup lines before configuring
    // through the management port.
    void SetUp() override {
        ASSERT_FALSE(auth.port.empty());
        ASSERT_TRUE(proxy.wait_stderr("proxying")) << proxy.err();
        ASSERT_TRUE(proxy.wait_stderr("listening on")) << proxy.err();
        json c = page_config({{"grant_type", "client_credentials"}, {"token_url", auth.url("/token")}});
        auto r = corvid::sidecar::testing::curl_request(
            "POST", fmt::format("http://127.0.0.1:{}/oauth/configure", ws),
            {"X-Auth-Token: " + api_token, "Content-Type: application/json"}, c.dump());
        ASSERT_EQ(r.js()["ok"], true) << r.body;
        // The newest issued token is the one the proxy should now add, and the final assertion
        // confirms it does.
        token = auth.get("/_issued").back()["access_token"].get<std::string>();
        ASSERT_EQ(run.forwarded_authorization({}), "Bearer " + token);
    }

    // Declared before proxy, whose arguments use run's ports, ws and dir.
    FakeAuthServer auth;
    TempDir dir;
    ProxyRun run;
    unsigned short ws = free_port();
    Proc proxy{{SIDECAR_EXE,
                {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", run.upstream.port()), "--port",
                 std::to_string(run.port), "--ws-port", std::to_string(ws), "--db", (dir / "proxy.db").string()},
                {{"CRVD_AUTH_TOKEN", api_token}},
                {}}};
    std::string token;
};

TEST_F(OAuthProxyHolding, ARequestWithABrowsersOriginGoesOnWithoutTheToken) {
    // Requests carrying any of these Origin values must be forwarded without the held token.
    for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:3000", "corvid://localhost"}) {
        EXPECT_EQ(run.forwarded_authorization({std::string("Origin: ") + origin}), "") << origin;
    }
    // The page's own Authorization still goes as it came.
    EXPECT_EQ(run.forwarded_authorization({"Origin: http://localhost:5173", "Authorization: Bearer the-pages-own"}),
              "Bearer the-pages-own");
    // Without an Origin the token is still added, so the refusals above were per request.
    EXPECT_EQ(run.forwarded_authorization({}), "Bearer " + token);
}

TEST_F(OAuthProxyHolding, AnotherUsersRequestIsRefusedAndNeverGetsTheToken) {
    std::string why;
    // Gives a command prefix that runs as another user, or fills `why` and returns nothing when
    // none is available.
    auto nobody = corvid::sidecar::testing::as_nobody(why);
    if (!nobody) GTEST_SKIP() << why;
    const std::size_t before = run.upstream.requests().size();
    // The prefix's first element is the program to run; the rest become leading arguments before
    // curl's.
    std::vector<std::string> args(nobody->begin() + 1, nobody->end());
    for (std::string a :
         {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
          "--data", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}) {
        args.push_back(a);
    }
    args.push_back(fmt::format("http://127.0.0.1:{}/mcp", run.port));
    // Runs curl as the other user with a 20-second limit, starting in the temp directory.
    auto out = common::run_to_completion({nobody->front(), args, {}, std::filesystem::temp_directory_path()}, 20s);
    ASSERT_TRUE(out);
    // Reset at the door, before its request is read: no answer at all.
    EXPECT_TRUE(out->stdout_bytes.ends_with("\n000")) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes.find(token), std::string::npos);
    EXPECT_EQ(run.upstream.requests().size(), before) << "nothing reached the upstream";
    // The refusal leaves the proxy working for its own user.
    EXPECT_EQ(run.forwarded_authorization({}), "Bearer " + token);
}

TEST(OAuthProxy, ProxyModeAddsTheActiveTokenOnlyWhereNoAuthorizationCameAndIntercepsNever) {
    FakeAuthServer auth;
    ASSERT_FALSE(auth.port.empty());
    TempDir dir;
    const std::string db = (dir / "proxy.db").string();
    ProxyRun run;
    const unsigned short ws = free_port();
    Proc proxy({SIDECAR_EXE,
                {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", run.upstream.port()), "--port",
                 std::to_string(run.port), "--ws-port", std::to_string(ws), "--db", db},
                {{"CRVD_AUTH_TOKEN", api_token}},
                {}});
    ASSERT_TRUE(proxy.wait_stderr("proxying")) << proxy.err();
    ASSERT_TRUE(proxy.wait_stderr("listening on")) << proxy.err();
    auto api = [&](const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        return corvid::sidecar::testing::curl_request(method, fmt::format("http://127.0.0.1:{}{}", ws, path),
                                                      {"X-Auth-Token: " + api_token, "Content-Type: application/json"},
                                                      body)
            .js();
    };
    auto get_token = [&] {
        json c = page_config({{"grant_type", "client_credentials"}, {"token_url", auth.url("/token")}});
        json r = api("POST", "/oauth/configure", c.dump());
        EXPECT_EQ(r["ok"], true) << r.dump();
        return auth.get("/_issued").back()["access_token"].get<std::string>();
    };

    // Before any configuration the proxy has no token and adds no Authorization.
    EXPECT_EQ(run.forwarded_authorization({}), "");
    const std::string token = get_token();
    EXPECT_EQ(run.forwarded_authorization({}), "Bearer " + token);
    // An Authorization the client sent is forwarded unchanged, whatever its scheme.
    EXPECT_EQ(run.forwarded_authorization({"Authorization: Basic dXNlcjpwdw=="}), "Basic dXNlcjpwdw==");
    // A lower-case header name still counts as the client's own Authorization.
    EXPECT_EQ(run.forwarded_authorization({"authorization: Bearer the-clients-own"}), "Bearer the-clients-own");
    api("DELETE", "/oauth/clear");
    EXPECT_EQ(run.forwarded_authorization({}), "");

    // An expired token is not sent.
    corvid::sidecar::testing::curl_request("POST", auth.url("/_control"), {"Content-Type: application/json"},
                                           R"({"expires_in":1})");
    const std::string short_lived = get_token();
    EXPECT_EQ(api("GET", "/oauth/status")["status"]["is_expired"], false);
    // Sleeping 2.1 seconds puts the one-second token past its expiry.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(api("GET", "/oauth/status")["status"]["is_expired"], true);
    // An expired token is held but no longer added.
    EXPECT_EQ(run.forwarded_authorization({}), "");

    // An intercept proxy, reporting to that same serve while it holds a
    // token, adds nothing.
    corvid::sidecar::testing::curl_request("POST", auth.url("/_control"), {"Content-Type: application/json"},
                                           R"({"expires_in":3600})");
    const std::string held = get_token();
    ProxyRun intercepted;
    // This proxy has no database and no CRVD_AUTH_TOKEN; it reports to the first serve through
    // --ws-inject.
    Proc intercept({SIDECAR_EXE,
                    {"http", "--upstream", fmt::format("http://127.0.0.1:{}/mcp", intercepted.upstream.port()),
                     "--port", std::to_string(intercepted.port), "--ws-inject", std::to_string(ws)},
                    {},
                    {}});
    ASSERT_TRUE(intercept.wait_stderr("proxying")) << intercept.err();
    // The intercept proxy adds nothing while the first proxy keeps adding the held token.
    EXPECT_EQ(intercepted.forwarded_authorization({}), "");
    EXPECT_EQ(run.forwarded_authorization({}), "Bearer " + held);

    // The store has the requests, the logs say what happened, and neither
    // holds a token or the secret.
    std::string store;
    // Polls up to 100 times at 50 ms, about five seconds, until the logged request appears in the
    // database or its WAL.
    for (int i = 0; i < 100 && store.find("tools/list") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        store = corvid::testing::read_file(db) + corvid::testing::read_file(db + "-wal");
    }
    EXPECT_NE(store.find("tools/list"), std::string::npos);
    // None of the three tokens nor the secret may show in the store or in either proxy's stderr.
    for (const std::string& hidden : {token, short_lived, held, secret}) {
        EXPECT_EQ(store.find(hidden), std::string::npos);
        EXPECT_EQ(proxy.err().find(hidden), std::string::npos);
        EXPECT_EQ(intercept.err().find(hidden), std::string::npos);
    }
}

}  // namespace
