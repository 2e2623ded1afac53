// http --upstream URL --port P (--ws-inject W [--config-path FILE] |
// --ws-port W) …: the HTTP reverse proxy, as an intercept or in proxy mode.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture/http_proxy.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "common/instance_lock.h"
#include "common/paths.h"
#include "common/serve_locator.h"
#include "common/sidecar_protocol.h"
#include "common/url_intercept.h"
#include "ids.h"
#include "oauth/oauth_client.h"
#include "serve/http_rules.h"
#include "serve/serve.h"
#include "sinks/record_sink.h"
#include "sinks/sinks.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

namespace {

// An intercept's standard input, until it ends: each line that names a new
// port for serve (sidecar_protocol::serve_moved_line) moves the records
// there. Anything else is told and ignored.
constexpr std::size_t intercept_queue_bytes = 64u << 20;

void follow_serve_moves(std::shared_ptr<ServeTarget> target) {
    const std::string_view head = sidecar_protocol::serve_moved_line;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto port = parse_port(
            "ws-inject", line.starts_with(head) ? std::optional<std::string>(line.substr(head.size())) : std::nullopt);
        if (!port) {
            common::log_line("http: ignoring a line on standard input that names no port for serve");
            continue;
        }
        target->move_to(*port);
    }
}

// The proxy's own put-back of its entry in the client's file, unless a
// window of ours runs: the window's own exit (or its restart of the proxy)
// deals with the file then.
void put_back_entry_unless_window_runs(const std::string& config, const std::string& client, const std::string& server,
                                       std::uint16_t port) {
    if (auto dir = common::app_data_dir(); dir && common::window_runs(*dir)) {
        common::log_line(fmt::format("http: a Corvid window runs; {} is left to it", config));
        return;
    }
    auto done = url_intercept::put_back_own_entry(config, client, server, port);
    if (!done) {
        common::log_line(fmt::format("http: could not put '{}' back in {}: {}", server, config, done.error()));
        return;
    }
    switch (*done) {
        case url_intercept::PutBack::put_back:
            common::log_line(fmt::format("http: '{}' in {} has its own address again", server, config));
            break;
        case url_intercept::PutBack::not_stashed:
            common::log_line(fmt::format("http: '{}' in {} was put back already", server, config));
            break;
        case url_intercept::PutBack::not_ours:
            common::log_line(
                fmt::format("http: '{}' in {} names another address than :{}; left as it is", server, config, port));
            break;
    }
}

}  // namespace

int http_verb(const Args& args) {
    std::vector<FlagSpec> known = reporting_flags();
    known.push_back({"upstream"});
    known.push_back({"port"});
    known.push_back({"listen-fd"});
    known.push_back({"config-path"});
    auto flags = parse_flags(args, known);
    if (!flags) {
        common::log_line("http: " + flags.error());
        return 2;
    }
    // The whole URL comes in the environment when it carries credentials;
    // the command line then shows it without them.
    auto upstream = common::get_env(sidecar_protocol::upstream_url_env);
    if (!upstream || upstream->empty()) upstream = flags->get("upstream");
    if (!upstream) {
        common::log_line("http: --upstream is required");
        return 2;
    }
    auto port = parse_port("port", flags->get("port"));
    if (!port) {
        common::log_line("http: " + port.error());
        return 2;
    }
    HttpProxyOptions options;
    options.upstream = *upstream;
    options.port = *port;
    if (auto fd = flags->get("listen-fd")) {
        // The back end's own listener on the port, which it keeps.
        int number = -1;
        auto [end, ec] = std::from_chars(fd->data(), fd->data() + fd->size(), number);
        if (ec != std::errc() || end != fd->data() + fd->size() || number < 0) {
            common::log_line(fmt::format("http: --listen-fd must be a descriptor number, not '{}'", *fd));
            return 2;
        }
        options.listen_fd = number;
    }
    options.tags.session_id = new_session_id();
    options.tags.server_name = flags->get("server-name").value_or("");
    options.tags.client = flags->get("client").value_or("");
    options.own_origins = inject_origins(common::get_env(sidecar_protocol::inject_origins_env));
    // Tests shorten the proxy's time limits.
    if (auto d = common::get_env("CRVD_HTTP_TIME_DIVISOR")) {
        unsigned divisor = 0;
        auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), divisor);
        if (ec == std::errc() && divisor > 0) {
            options.answer_limit /= divisor;
            options.record_wait /= divisor;
        }
    }

    auto inject = flags->get("ws-inject");
    auto ws_port = flags->get("ws-port");
    if (inject) {
        // An intercept: records go to the running serve.
        auto reporting = reporting_options("http", *flags, inject);
        if (!reporting) return 2;
        // The proxy hands in its records in rounds: the senders need not gather more.
        reporting->gather = std::chrono::milliseconds(0);
        // The back end runs intercepts for as long as it runs serve, and
        // tells them on standard input when serve moves to another port;
        // records wait for serve while it restarts or moves.
        // Left behind by a back end that is gone, it finds where serve is
        // as a stdio relay does.
        if (auto file = common::serve_port_file()) reporting->serve_locator = *file;
        auto target = std::make_shared<ServeTarget>(*reporting->inject_port, reporting->serve_locator);
        reporting->inject_port.reset();
        RecordFanout reporter(*reporting);
        // Records wait for serve in a queue of intercept_queue_bytes: with
        // the record budget, what the proxy holds for them stays within a
        // few hundred MiB however many connections it serves.
        reporter.add(serve_sink(target, reporting->capture_secret, reporting->queue_capacity, reporting->gather,
                                intercept_queue_bytes));
        std::thread(follow_serve_moves, target).detach();
        // The proxy goes on when the back end is gone (its standard input
        // then ends), holding its records for the next serve, until a
        // successor of ours takes its port over (SIGUSR1): what it holds
        // then goes out while serve takes it.
        options.hand_over = true;
        // Ended otherwise (a logout, a shutdown) with no window of ours to
        // put the client's file back, it puts its own entry back first, so
        // that the file never names a port that anyone may take.
        if (auto config = flags->get("config-path"))
            options.before_end = [config = *config, client = options.tags.client, server = options.tags.server_name,
                                  port = options.port] {
                put_back_entry_unless_window_runs(config, client, server, port);
            };
        options.handed_over = [&reporter] {
            reporter.close(std::chrono::milliseconds(2000));
            std::fflush(stderr);
            ::_exit(0);
        };
        return run_http_proxy(options, reporter);
    }
    if (!ws_port) {
        common::log_line("http: --ws-port or --ws-inject is required");
        return 2;
    }
    // Proxy mode: this process stands in for serve on the --ws-port while it
    // runs, with the same store, and ends when its standard input ends.
    ServeOptions serve;
    auto serve_port = parse_port("ws-port", ws_port);
    if (!serve_port) {
        common::log_line("http: " + serve_port.error());
        return 2;
    }
    serve.port = *serve_port;
    auto db = store_path(*flags);
    if (!db) {
        common::log_line("http: no application data folder for the trace store: " + db.error());
        return 1;
    }
    serve.db_path = *db;
    serve.token = common::get_env(sidecar_protocol::auth_token_env).value_or("");
    serve.inject_origins = inject_origins(common::get_env(sidecar_protocol::inject_origins_env));
    serve.stop_at_stdin_end = true;
    // The back end's intercepts prove this serve with the run's secret, as
    // they prove the serve it stands in for. Started without one, the
    // secret is this process's own, known to nobody else.
    serve.capture_secret = common::get_env(sidecar_protocol::capture_secret_env).value_or("");
    if (serve.capture_secret.empty()) serve.capture_secret = new_session_id() + new_session_id();
    // The OAuth token this serve obtains goes on the proxy's requests.
    auto oauth_state = std::make_shared<oauth::OAuthState>();
    serve.oauth = oauth_state;
    options.bearer_token = [oauth_state] { return oauth_state->active_token(oauth::unix_now()); };
    auto reporting = reporting_options("http", *flags, ws_port);
    if (!reporting) return 2;
    // The proxy's records go straight to this process's serve (which
    // writes the store), and to the aggregator if there is one.
    reporting->inject_port.reset();
    reporting->db_path.reset();
    ServeRun serve_run(serve);
    RecordFanout reporter(*reporting);
    reporter.add(serve_run.own_capture_sink());
    std::thread proxy([&] {
        int rc = run_http_proxy(options, reporter);
        // The proxy only returns when it cannot start.
        std::fflush(stderr);
        ::_exit(rc == 0 ? 1 : rc);
    });
    proxy.detach();
    int rc = serve_run.run();
    reporter.close(std::chrono::milliseconds(100));
    std::fflush(stderr);
    ::_exit(rc);
}

}  // namespace corvid::sidecar
