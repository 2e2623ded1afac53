#include "http_intercept/intercepts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/json_reader.h"
#include "common/paths.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "http_intercept/client_config.h"
#include "http_intercept/stash_repair.h"
#include "sidecar/child_output.h"

namespace corvid::http_intercept {

namespace {

using namespace std::chrono_literals;

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool can_listen(std::uint16_t port) {
    Socket s;
    if (s.fd() < 0) return false;
    sockaddr_in addr = loopback(port);
    return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s.fd(), 128) == 0;
}

bool accepts_connections(std::uint16_t port) {
    Socket s;
    if (s.fd() < 0) return false;
    sockaddr_in addr = loopback(port);
    return ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The text after the first "://" (the whole URL without one).
std::string_view after_scheme(std::string_view url) {
    auto sep = url.find("://");
    return sep == std::string_view::npos ? url : url.substr(sep + 3);
}

// The port of a loopback upstream ("127.0.0.1" or "localhost" with an
// explicit port), or none.
std::optional<std::uint16_t> loopback_port(std::string_view url) {
    std::string_view rest = after_scheme(url);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host = common::ascii_lower(authority.substr(0, colon));
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::set<std::uint16_t> recorded_ports(HttpInterceptState& state) {
    std::set<std::uint16_t> ports;
    std::lock_guard lock(state.entries_mutex);
    for (const auto& [key, entry] : state.entries) ports.insert(entry.proxy_port);
    return ports;
}

std::optional<std::uint16_t> choose_port(const InterceptServices& services, const std::set<std::uint16_t>& in_use,
                                         std::optional<std::uint16_t> preferred) {
    // Port 0 would be any port the system picks: not one a client can keep.
    if (preferred && *preferred != 0 && services.port_free(in_use, *preferred)) return preferred;
    for (std::uint32_t port = first_proxy_port; port <= last_proxy_port; ++port)
        if (services.port_free(in_use, static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    return std::nullopt;
}

void end_process_tree(const InterceptServices& services, std::unique_ptr<common::Child> child) {
    if (!child) return;
    if (services.kill_process_tree) return services.kill_process_tree(std::move(child));
    child->kill_tree();
    (void)child->kill();
}

// Tells one proxy where serve is now. A proxy that has ended reads nothing:
// the failed write is of no consequence.
void tell_serve_port(common::Child& child, std::uint16_t port) {
    (void)child.write_stdin(fmt::format("{}{}\n", sidecar_protocol::serve_moved_line, port));
}

std::string log_prefix(std::string_view server_name) { return fmt::format("[http-intercept:{}] ", server_name); }

// Waits until the proxy listens on its port or ends, `limit` at most,
// logging its standard-error lines meanwhile. An error text when it ended
// first: its last standard-error line, else how it ended.
std::optional<std::string> wait_until_listening(const InterceptServices& services, common::EventChannel& events,
                                                const std::string& prefix, std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + services.ready_limit;
    std::optional<std::string> last_error_line;
    for (;;) {
        if (accepts_connections(port)) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;  // still starting: it may yet listen
        const auto slice = std::min<std::chrono::milliseconds>(
            20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
        bool timed_out = false;
        auto event = events.recv_for(slice, &timed_out);
        if (!event) {
            if (timed_out) continue;
            return last_error_line.value_or("the proxy ended before it listened");
        }
        switch (event->kind) {
            case common::ProcessEvent::Kind::Stderr: {
                std::string line = common::utf8_lossy(event->text);
                services.sidecar.write(prefix, line);
                last_error_line = std::move(line);
                break;
            }
            case common::ProcessEvent::Kind::Terminated:
                return last_error_line.value_or(supervisor::termination_status_text(event->code, event->signal));
            default: break;
        }
    }
}

// The rest of the proxy's standard error, read on the service loop until
// it ends.
void log_http_intercept_output(const InterceptServices& services, std::string prefix,
                               std::shared_ptr<common::EventChannel> events) {
    auto ended = std::make_shared<bool>(false);
    const supervisor::SidecarContext& context = services.sidecar;
    supervisor::read_events_on(context.loop, std::move(events),
                               [context, prefix = std::move(prefix), ended](std::optional<common::ProcessEvent> event) {
                                   if (*ended || !event) return;
                                   if (event->kind == common::ProcessEvent::Kind::Stderr)
                                       context.write(prefix, common::utf8_lossy(event->text));
                                   else if (event->kind == common::ProcessEvent::Kind::Terminated)
                                       *ended = true;
                               });
}

supervisor::SidecarSettings read_settings(const InterceptServices& services) {
    return services.load_settings ? services.load_settings() : supervisor::SidecarSettings{};
}

HttpInterceptEntry read_entry(json::Reader& r) {
    HttpInterceptEntry e;
    json::FieldSet seen;
    r.read_struct(
        "struct HttpInterceptEntry",
        [&](const std::string& key) {
            if (key == "server_name" || key == "original_url" || key == "proxy_url" || key == "source" ||
                key == "client_label" || key == "proxy_port" || key == "config_path")
                seen.take(key);
            if (key == "server_name")
                e.server_name = json::read_string(r);
            else if (key == "original_url")
                e.original_url = json::read_string(r);
            else if (key == "proxy_url")
                e.proxy_url = json::read_string(r);
            else if (key == "proxy_port")
                e.proxy_port = json::read_u16(r);
            else if (key == "source")
                e.source = json::read_string(r);
            else if (key == "config_path")
                e.config_path = json::read_optional_string(r);
            else if (key == "client_label")
                e.client_label = json::read_string(r);
            else
                r.skip();
        },
        [&] {
            seen.require({"server_name", "original_url", "proxy_url", "proxy_port", "source", "client_label"});
        });
    return e;
}

}  // namespace

nlohmann::ordered_json to_json(const HttpInterceptResult& r) {
    auto text_or_null = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["message"] = r.message;
    j["proxy_url"] = text_or_null(r.proxy_url);
    j["config_path"] = text_or_null(r.config_path);
    return j;
}

bool port_is_free(const std::set<std::uint16_t>& in_use, std::uint16_t port) {
    if (in_use.count(port) != 0) return false;
    constexpr int attempts = 5;
    for (int i = 0; i < attempts; ++i) {
        if (can_listen(port)) return true;
        if (i + 1 < attempts) std::this_thread::sleep_for(80ms);
    }
    return false;
}

std::string proxy_url_for(std::string_view upstream, std::uint16_t port) {
    std::string_view rest = after_scheme(upstream);
    auto slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    path = path.substr(0, path.find('?'));
    if (path == "/") path = {};
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::optional<fs::path> http_intercepts_path() {
    auto dir = common::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / client_config::http_intercepts_file_name;
}

std::vector<HttpInterceptEntry> collect_http_intercepts(const std::map<std::string, HttpInterceptEntry>& entries) {
    std::vector<HttpInterceptEntry> out;
    out.reserve(entries.size());
    for (const auto& [key, entry] : entries) out.push_back(entry);
    return out;
}

std::string http_intercepts_text(const std::vector<HttpInterceptEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    return list.dump(2);
}

Result<std::vector<HttpInterceptEntry>> parse_http_intercepts(std::string_view text) {
    if (!common::utf8_valid(text)) return make_error("stream did not contain valid UTF-8");
    return json::read_text<std::vector<HttpInterceptEntry>>(text, [](json::Reader& r) {
        std::vector<HttpInterceptEntry> entries;
        r.read_seq("a sequence", [&] { entries.push_back(read_entry(r)); });
        return entries;
    });
}

void save_http_intercepts(HttpInterceptState& state) {
    auto path = http_intercepts_path();
    if (!path) return;
    // Held from the copy to the rename: saves land in the order they took
    // their copies, so the file ends up with the later list.
    std::lock_guard save(state.save_mutex);
    std::vector<HttpInterceptEntry> entries;
    {
        std::lock_guard lock(state.entries_mutex);
        entries = collect_http_intercepts(state.entries);
    }
    (void)common::create_private_dirs(path->parent_path());
    // The upstream URLs may carry keys.
    common::AtomicWriteOptions options;
    options.mode = 0600;
    (void)common::atomic_write(*path, http_intercepts_text(entries), options);
}

Result<HttpInterceptResult> launch_http_intercept(const InterceptServices& services, HttpInterceptState& state,
                                                  const std::string& server_name, const std::string& url,
                                                  const std::string& source, std::uint16_t ws_port,
                                                  const std::optional<std::string>& given_config_path,
                                                  std::optional<std::uint16_t> preferred_port) {
    std::lock_guard launch(state.launch_mutex);
    if (state.closing.load()) return make_error("Failed to start proxy: Corvid is shutting down");
    const std::uint64_t moves_before = [&] {
        std::lock_guard lock(state.processes_mutex);
        return state.serve_moves;
    }();

    const std::optional<fs::path> config_file = resolve_client_config(source, given_config_path);
    const std::optional<std::string> config_path =
        config_file ? std::optional<std::string>(config_file->string()) : std::nullopt;
    const std::string key = http_intercept_key(config_path, server_name, source);
    if (state.is_recorded(key))
        return HttpInterceptResult{false, fmt::format("'{}' is already being intercepted", server_name), std::nullopt,
                                   std::nullopt};

    const std::set<std::uint16_t> in_use = recorded_ports(state);
    if (auto own = loopback_port(url); own && in_use.count(*own) != 0)
        return make_error(fmt::format("Failed to start proxy: {} is one of Corvid's own proxies", url));
    const std::optional<std::uint16_t> port = choose_port(services, in_use, preferred_port);
    if (!port)
        return make_error(
            fmt::format("Failed to start proxy: no free port from {} to {}", first_proxy_port, last_proxy_port));

    const std::string proxy_url = proxy_url_for(url, *port);
    const std::string label = client_label_for(source);

    auto command = supervisor::sidecar_command();
    if (!command) return make_error(fmt::format("Sidecar not found: {}", command.error()));
    // Credentials in the URL (user information, a query) stay off the
    // command line.
    command->args = {"http"};
    supervisor::add_url_flag(*command, "--upstream", sidecar_protocol::upstream_url_env, url);
    command->args.insert(command->args.end(), {"--port", std::to_string(*port), "--ws-inject", std::to_string(ws_port),
                                               "--server-name=" + server_name, "--client=" + source});
    supervisor::add_relay_options(*command, read_settings(services));
    if (!services.sidecar.capture_secret.empty())
        command->env.emplace_back(sidecar_protocol::capture_secret_env, services.sidecar.capture_secret);

    auto spawned = common::spawn(*command);
    if (!spawned) return make_error(fmt::format("Failed to start proxy: {}", spawned.error()));

    const std::string prefix = log_prefix(server_name);
    if (auto ended = wait_until_listening(services, *spawned->events, prefix, *port)) {
        end_process_tree(services, std::move(spawned->child));
        return make_error(fmt::format("Failed to start proxy: {}", *ended));
    }
    log_http_intercept_output(services, prefix, spawned->events);

    std::string message;
    if (config_file) {
        // A file that could not be patched leaves no proxy behind: the
        // client would never reach it.
        if (std::string failed = patch_client_config(*config_file, source, server_name, proxy_url); !failed.empty()) {
            end_process_tree(services, std::move(spawned->child));
            return HttpInterceptResult{false, fmt::format("Could not patch {}: {}", *config_path, failed),
                                       std::nullopt, config_path};
        }
        message = fmt::format("Config patched \u2014 restart {} to apply", label);
    } else {
        message = fmt::format("Proxy started on :{} \u2014 {} config not found. Point {} at {} manually.", *port,
                              label, label, proxy_url);
    }
    {
        std::lock_guard lock(state.entries_mutex);
        state.entries[key] = HttpInterceptEntry{server_name, url, proxy_url, *port, source, config_path, label};
    }
    {
        std::lock_guard lock(state.processes_mutex);
        // Serve moved while this proxy started: it was not among the told.
        if (state.serve_moves != moves_before && state.serve_port && *state.serve_port != ws_port)
            tell_serve_port(*spawned->child, *state.serve_port);
        state.processes[key] = std::move(spawned->child);
    }
    save_http_intercepts(state);
    return HttpInterceptResult{true, std::move(message), proxy_url, config_path};
}

HttpInterceptResult http_intercept_stop(const InterceptServices& services, HttpInterceptState& state,
                                        const std::string& key) {
    {
        std::lock_guard lock(state.processes_mutex);
        if (auto it = state.processes.find(key); it != state.processes.end()) {
            std::unique_ptr<common::Child> child = std::move(it->second);
            state.processes.erase(it);
            end_process_tree(services, std::move(child));
        }
    }
    std::optional<HttpInterceptEntry> entry;
    {
        std::lock_guard lock(state.entries_mutex);
        if (auto it = state.entries.find(key); it != state.entries.end()) {
            entry = std::move(it->second);
            state.entries.erase(it);
        }
    }
    save_http_intercepts(state);

    if (!entry) return {false, fmt::format("No active intercept for '{}'", key), std::nullopt, std::nullopt};
    if (!entry->config_path) return {true, "Proxy stopped \u2014 no config was patched", std::nullopt, std::nullopt};
    std::error_code ec;
    if (!fs::exists(*entry->config_path, ec))
        return {true, "Proxy stopped \u2014 config moved, revert manually", std::nullopt, entry->config_path};
    std::string failed = revert_http_intercept(*entry->config_path, entry->source, entry->server_name);
    // The file still names a proxy that no longer runs: said as a failure.
    if (!failed.empty())
        return {false, fmt::format("Proxy stopped \u2014 revert failed: {}", failed), std::nullopt, entry->config_path};
    return {true, fmt::format("Reverted \u2014 restart {} to reconnect directly", entry->client_label), std::nullopt,
            entry->config_path};
}

void follow_serve_port(HttpInterceptState& state, std::uint16_t port) {
    std::lock_guard lock(state.processes_mutex);
    state.serve_port = port;
    ++state.serve_moves;
    for (auto& [key, child] : state.processes)
        if (child) tell_serve_port(*child, port);
}

namespace {

void restore_pass(const InterceptServices& services, HttpInterceptState& state) {
    auto path = http_intercepts_path();
    ListRead list = path ? read_list_for_restore(*path) : ListRead{};
    if (list.problem) {
        services.sidecar.write("[http-intercept] ", *list.problem);
        if (services.sidecar.emit) services.sidecar.emit(list_unreadable_event, IpcJson{{"message", *list.problem}});
    }
    if (!list.entries.empty()) {
        const std::uint16_t ws_port = read_settings(services).ws_port;
        for (const auto& entry : list.entries) {
            if (state.is_recorded(http_intercept_key(entry.config_path, entry.server_name, entry.source))) continue;
            (void)launch_http_intercept(services, state, entry.server_name, entry.original_url, entry.source,
                                        ws_port, entry.config_path, entry.proxy_port);
        }
    }
    // What did not come back (or was never listed) leaves no client
    // pointing at a dead port. No launch meanwhile: one could patch a file
    // between the look at the running intercepts and the put-back.
    std::lock_guard launch(state.launch_mutex);
    if (state.closing.load()) return;
    RunningIntercepts running;
    {
        std::lock_guard lock(state.entries_mutex);
        running = running_intercepts(collect_http_intercepts(state.entries));
    }
    for (const auto& line :
         repair_stale_stashes(files_that_may_hold_stashes(list.entries, list.salvaged_paths), running))
        services.sidecar.write("", line);
}

// Runs `body` on the pool and answers with its outcome (an exception it
// lets out is answered with its text, as the dispatcher would).
void off_the_loop(const InterceptServices& services, registry::Answer answer,
                  std::function<registry::BodyResult()> body) {
    services.sidecar.run_task([answer = std::move(answer), body = std::move(body)] {
        try {
            answer(body());
        } catch (const std::exception& e) {
            answer.reject(e.what());
        }
    });
}

}  // namespace

void restore_http_intercepts(const InterceptServices& services, std::shared_ptr<HttpInterceptState> state,
                             std::chrono::milliseconds delay, std::function<void()> done) {
    auto timer = std::make_shared<boost::asio::steady_timer>(services.sidecar.loop, delay);
    // The wait is the loop's; the launches block (port probes, the proxy's
    // start), so the pass runs on the pool.
    timer->async_wait([timer, services, state = std::move(state), done = std::move(done)](auto) {
        services.sidecar.run_task([services, state, done] {
            restore_pass(services, *state);
            if (done) done();
        });
    });
}

void register_http_intercept(registry::CommandRegistry& registry, std::shared_ptr<const InterceptServices> services,
                             std::shared_ptr<HttpInterceptState> state) {
    using std::optional;
    using std::string;
    // Both rows are taken on the loop thread and hand their work to the pool
    // at once: a launch waits for its proxy to listen, and both read and
    // rewrite a client's file, which may be large.
    registry.add(
        "http_intercept_start", {"serverName", "url", "source", "wsPort", "configPath"},
        [services, state](const string& server_name, const string& url, const string& source, std::uint16_t ws_port,
                          const optional<string>& config_path, registry::Answer answer) {
            off_the_loop(*services, std::move(answer), [=]() -> registry::BodyResult {
                auto result = launch_http_intercept(*services, *state, server_name, url, source, ws_port, config_path,
                                                    std::nullopt);
                if (!result) return make_error(result.error());
                return to_json(*result);
            });
        });
    registry.add("http_intercept_stop", {"key"}, [services, state](const string& key, registry::Answer answer) {
        off_the_loop(*services, std::move(answer),
                     [=]() -> registry::BodyResult { return to_json(http_intercept_stop(*services, *state, key)); });
    });
    registry.add("list_http_intercepts", {}, [state]() -> registry::BodyResult {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        std::lock_guard lock(state->entries_mutex);
        for (const auto& entry : collect_http_intercepts(state->entries)) list.push_back(to_json(entry));
        return list;
    });
}

}  // namespace corvid::http_intercept
