// corvid-sidecar: the capture companion of Corvid. The verb is the first
// argument; see sidecar/README.md.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "http_rules.h"
#include "one_shot.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "serve.h"
#include "stdio_relay.h"
#include "http_proxy.h"
#include "capture.h"

#include <thread>
#include <unistd.h>
#include "trace_store.h"

namespace {

using corvid::sidecar::FlagSpec;
using corvid::sidecar::Flags;
using json = nlohmann::json;
namespace platform = corvid::platform;

// Prints a one-shot verb's answer: exactly one JSON object on stdout.
int answer(const json& out) {
    std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    auto ok = out.find("ok");
    return (ok == out.end() || (ok->is_boolean() && ok->get<bool>())) ? 0 : 1;
}

// A one-shot verb's failure before it could run: the answer with `ok` false
// and every member of its record null, and the same line on stderr.
int fail_one_shot(std::initializer_list<const char*> members, const std::string& error) {
    platform::log_line(error);
    json out = {{"ok", false}};
    for (const char* m : members) out[m] = nullptr;
    out["error"] = error;
    return answer(out);
}

std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

int serve(const std::vector<std::string>& args) {
    auto flags = corvid::sidecar::parse_flags(args, {{"ws-port"}, {"db"}});
    if (!flags) {
        platform::log_line("serve: " + flags.error());
        return 2;
    }
    auto port = corvid::sidecar::parse_port("ws-port", flags->get("ws-port"));
    if (!port) {
        platform::log_line("serve: " + port.error());
        return 2;
    }
    corvid::sidecar::ServeOptions options;
    options.port = *port;
    if (auto db = flags->get("db")) {
        options.db_path = *db;
    } else {
        auto path = corvid::sidecar::default_db_path();
        if (!path) {
            platform::log_line("serve: no --db given and no application data folder: " + path.error());
            return 1;
        }
        options.db_path = *path;
    }
    options.token = platform::get_env("CRVD_AUTH_TOKEN").value_or("");
    if (auto pid = platform::get_env("CRVD_PARENT_PID")) {
        int value = 0;
        auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
        if (ec == std::errc() && end == pid->data() + pid->size() && value > 0) {
            options.parent_pid = value;
        } else {
            platform::log_line(fmt::format("CRVD_PARENT_PID '{}' is not a process id; ignored", *pid));
        }
    }
    options.inject_origins = corvid::sidecar::inject_origins(platform::get_env("CRVD_INJECT_ORIGINS"));
    options.capture_secret = platform::get_env("CRVD_CAPTURE_SECRET").value_or("");
    return corvid::sidecar::run_serve(options);
}

int get_traces(const std::vector<std::string>& args) {
    auto flags = corvid::sidecar::parse_flags(args, {{"db"}, {"limit"}});
    if (!flags) return fail_one_shot({"traces", "count"}, "get-traces: " + flags.error());
    auto limit = parse_u32(flags->get("limit"));
    if (flags->has("limit") && !limit) return fail_one_shot({"traces", "count"}, "get-traces: --limit must be a whole number");
    std::filesystem::path db;
    if (auto given = flags->get("db")) {
        db = *given;
    } else {
        auto path = corvid::sidecar::default_db_path();
        if (!path) return fail_one_shot({"traces", "count"}, "get-traces: no --db given and no application data folder");
        db = *path;
    }
    return answer(corvid::sidecar::get_traces(db, limit.value_or(300)));
}

int test_pipeline(const std::vector<std::string>& args) {
    auto flags = corvid::sidecar::parse_flags(args, {{"ws-port"}, {"count"}});
    if (!flags) return fail_one_shot({"injected", "pairs"}, "test-pipeline: " + flags.error());
    auto port = corvid::sidecar::parse_port("ws-port", flags->get("ws-port").value_or("8765"));
    if (!port) return fail_one_shot({"injected", "pairs"}, "test-pipeline: " + port.error());
    auto count = parse_u32(flags->get("count").value_or("5"));
    if (!count) return fail_one_shot({"injected", "pairs"}, "test-pipeline: --count must be a whole number");
    return answer(corvid::sidecar::test_pipeline(*port, *count));
}

// The reporting flags both capture verbs share.
const std::vector<FlagSpec> reporting_flags = {{"ws-inject"}, {"ws-port"}, {"server-name"}, {"client"},
                                               {"relay-url"}, {"relay-api-key"}, {"db"}};

std::optional<corvid::sidecar::ReporterOptions> reporting_options(const char* verb, const Flags& flags,
                                                                   std::optional<std::string> inject) {
    corvid::sidecar::ReporterOptions r;
    if (inject) {
        auto port = corvid::sidecar::parse_port("ws-inject", inject);
        if (!port) {
            platform::log_line(fmt::format("{}: {}", verb, port.error()));
            return std::nullopt;
        }
        r.inject_port = *port;
    }
    if (auto db = flags.get("db")) r.db_path = *db;
    r.relay_url = flags.get("relay-url");
    r.relay_api_key = flags.get("relay-api-key").value_or(platform::get_env("CRVD_RELAY_API_KEY").value_or(""));
    r.capture_secret = platform::get_env("CRVD_CAPTURE_SECRET").value_or("");
    return r;
}

int stdio(const std::vector<std::string>& args) {
    std::vector<FlagSpec> known = reporting_flags;
    known.push_back({"cmd"});
    auto flags = corvid::sidecar::parse_flags(args, known);
    if (!flags) {
        platform::log_line("stdio: " + flags.error());
        return 2;
    }
    auto cmd = flags->get("cmd");
    if (!cmd) {
        platform::log_line("stdio: --cmd is required");
        return 2;
    }
    // The page's Stdio proxy tab writes --ws-port for the same thing.
    auto inject = flags->get("ws-inject");
    if (!inject) inject = flags->get("ws-port");
    auto reporting = reporting_options("stdio", *flags, inject);
    if (!reporting) return 2;
    corvid::sidecar::StdioOptions options;
    options.command_line = *cmd;
    options.tags.server_name = flags->get("server-name").value_or("");
    options.tags.client = flags->get("client").value_or("");
    options.reporting = *reporting;
    return corvid::sidecar::run_stdio(std::move(options));
}

int http_verb(const std::vector<std::string>& args) {
    std::vector<FlagSpec> known = reporting_flags;
    known.push_back({"upstream"});
    known.push_back({"port"});
    auto flags = corvid::sidecar::parse_flags(args, known);
    if (!flags) {
        platform::log_line("http: " + flags.error());
        return 2;
    }
    auto upstream = flags->get("upstream");
    if (!upstream) {
        platform::log_line("http: --upstream is required");
        return 2;
    }
    auto port = corvid::sidecar::parse_port("port", flags->get("port"));
    if (!port) {
        platform::log_line("http: " + port.error());
        return 2;
    }
    corvid::sidecar::HttpProxyOptions options;
    options.upstream = *upstream;
    options.port = *port;
    options.tags.session_id = corvid::sidecar::new_session_id();
    options.tags.server_name = flags->get("server-name").value_or("");
    options.tags.client = flags->get("client").value_or("");

    auto inject = flags->get("ws-inject");
    auto ws_port = flags->get("ws-port");
    if (inject) {
        // An intercept: records go to the running serve. It ends when killed.
        auto reporting = reporting_options("http", *flags, inject);
        if (!reporting) return 2;
        corvid::sidecar::Reporter reporter(*reporting);
        return corvid::sidecar::run_http_proxy(options, reporter);
    }
    if (!ws_port) {
        platform::log_line("http: --ws-port or --ws-inject is required");
        return 2;
    }
    // Proxy mode: this process stands in for serve on the --ws-port while it
    // runs, with the same store, and ends when its standard input ends.
    corvid::sidecar::ServeOptions serve;
    auto serve_port = corvid::sidecar::parse_port("ws-port", ws_port);
    if (!serve_port) {
        platform::log_line("http: " + serve_port.error());
        return 2;
    }
    serve.port = *serve_port;
    if (auto db = flags->get("db")) {
        serve.db_path = *db;
    } else {
        auto path = corvid::sidecar::default_db_path();
        if (!path) {
            platform::log_line("http: no application data folder for the trace store: " + path.error());
            return 1;
        }
        serve.db_path = *path;
    }
    serve.token = platform::get_env("CRVD_AUTH_TOKEN").value_or("");
    serve.inject_origins = corvid::sidecar::inject_origins(platform::get_env("CRVD_INJECT_ORIGINS"));
    serve.stop_at_stdin_end = true;
    // Our own serve: the secret is this run's, known to nobody else.
    serve.capture_secret = corvid::sidecar::new_session_id() + corvid::sidecar::new_session_id();
    auto reporting = reporting_options("http", *flags, ws_port);
    if (!reporting) return 2;
    reporting->db_path.reset();  // serve writes the store
    reporting->capture_secret = serve.capture_secret;
    corvid::sidecar::Reporter reporter(*reporting);
    std::thread proxy([&] {
        int rc = corvid::sidecar::run_http_proxy(options, reporter);
        // The proxy only returns when it cannot start.
        std::fflush(stderr);
        ::_exit(rc == 0 ? 1 : rc);
    });
    proxy.detach();
    int rc = corvid::sidecar::run_serve(serve);
    reporter.close(std::chrono::milliseconds(100));
    std::fflush(stderr);
    ::_exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view verb = argc > 1 ? argv[1] : "";
    std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    if (verb == "serve") return serve(args);
    if (verb == "get-traces") return get_traces(args);
    if (verb == "test-pipeline") return test_pipeline(args);
    if (verb == "get-sidecar-path") {
        auto flags = corvid::sidecar::parse_flags(args, {});
        if (!flags) return fail_one_shot({"path"}, "get-sidecar-path: " + flags.error());
        return answer(corvid::sidecar::get_sidecar_path());
    }
    if (verb == "scan" || verb == "discover" || verb == "call-tool") {
        return fail_one_shot({}, fmt::format("{}: not available in this corvid-sidecar", verb));
    }
    if (verb == "stdio") return stdio(args);
    if (verb == "http") return http_verb(args);
    platform::log_line(verb.empty() ? "usage: corvid-sidecar <verb> [flags…]; see the README"
                                    : fmt::format("unknown verb '{}'", verb));
    return 2;
}
