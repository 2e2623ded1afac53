// The port choice and the launch: a free port found, the intercept's proxy
// started there and waited for until it listens, the client's file pointed
// at it and the intercept recorded; a launch onto the saved port of an
// earlier run's proxy takes that proxy over.

#include "http_intercept/proxy_launch.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "http_intercept/client_config.h"
#include "http_intercept/proxy_supervision.h"

namespace corvid::http_intercept {

namespace {

using namespace std::chrono_literals;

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
    for (const auto& [key, entry] : state.entries)
        if (auto life = state.lives.find(key); life == state.lives.end() || !life->second.stopped)
            ports.insert(entry.proxy_port);
    return ports;
}

// The port for a new proxy, held already: the preferred one when it can be
// claimed, else the lowest from first_proxy_port.
std::optional<std::pair<std::uint16_t, PortHold>> choose_port(const InterceptServices& services,
                                                              const std::set<std::uint16_t>& in_use,
                                                              std::optional<std::uint16_t> preferred) {
    // Port 0 would be any port the system picks: not one a client can keep.
    if (preferred && *preferred != 0)
        if (auto held = services.claim_port(in_use, *preferred)) return std::pair(*preferred, std::move(*held));
    for (std::uint32_t port = first_proxy_port; port <= last_proxy_port; ++port)
        if (auto held = services.claim_port(in_use, static_cast<std::uint16_t>(port)))
            return std::pair(static_cast<std::uint16_t>(port), std::move(*held));
    return std::nullopt;
}

}  // namespace

void end_process_tree(const InterceptServices& services, std::unique_ptr<common::Child> child) {
    if (!child) return;
    if (services.kill_process_tree) return services.kill_process_tree(std::move(child));
    child->kill_tree();
    (void)child->kill();
}

std::string log_prefix(std::string_view server_name) { return fmt::format("[http-intercept:{}] ", server_name); }

std::optional<NotListening> wait_until_listening(const InterceptServices& services, common::EventChannel& events,
                                                 const std::string& prefix, std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + services.ready_limit;
    const std::string listening = fmt::format("http: proxying 127.0.0.1:{} ", port);
    std::optional<std::string> last_error_line;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;  // still starting: it may yet listen
        const auto slice = std::min<std::chrono::milliseconds>(
            20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
        bool timed_out = false;
        auto event = events.recv_for(slice, &timed_out);
        if (!event) {
            if (timed_out) continue;
            return NotListening{last_error_line.value_or("the proxy ended before it listened")};
        }
        switch (event->kind) {
            case common::ProcessEvent::Kind::Stderr: {
                std::string line = common::utf8_lossy(event->text);
                services.sidecar.write(prefix, line);
                if (line.starts_with(listening)) return std::nullopt;
                last_error_line = std::move(line);
                break;
            }
            case common::ProcessEvent::Kind::Terminated:
                return NotListening{
                    last_error_line.value_or(supervisor::termination_status_text(event->code, event->signal))};
            default: break;
        }
    }
}

supervisor::SidecarSettings read_settings(const InterceptServices& services) {
    return services.load_settings ? services.load_settings() : supervisor::SidecarSettings{};
}

Result<PortHold> claim_proxy_port(const std::set<std::uint16_t>& in_use, std::uint16_t port) {
    if (in_use.count(port) != 0) return make_error(fmt::format("port {} is one of our own proxies", port));
    constexpr int attempts = 5;
    for (int i = 0;; ++i) {
        auto held = PortHold::claim(port);
        if (held || i + 1 == attempts) return held;
        std::this_thread::sleep_for(80ms);
    }
}

std::string proxy_url_for(std::string_view upstream, std::uint16_t port) {
    std::string_view rest = after_scheme(upstream);
    auto slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    path = path.substr(0, path.find('?'));
    if (path == "/") path = {};
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

Result<common::Command> proxy_command(const InterceptServices& services, const std::string& server_name,
                                      const std::string& url, const std::string& source, std::uint16_t ws_port,
                                      std::uint16_t port, const PortHold& hold,
                                      const std::optional<std::string>& config_path) {
    auto command = supervisor::sidecar_command();
    if (!command) return make_error(fmt::format("Sidecar not found: {}", command.error()));
    command->args = {"http"};
    supervisor::add_url_flag(*command, "--upstream", sidecar_protocol::upstream_url_env, url);
    command->args.insert(command->args.end(), {"--port", std::to_string(port), "--ws-inject", std::to_string(ws_port),
                                               "--server-name=" + server_name, "--client=" + source});
    if (config_path) command->args.insert(command->args.end(), {"--config-path", *config_path});
    supervisor::add_relay_options(*command, read_settings(services));
    // The proxy serves our own listener on the port, which we keep: the
    // port stays ours when it ends.
    command->args.insert(command->args.end(), {"--listen-fd", "3"});
    command->pass_fd = hold.fd();
    if (!services.sidecar.capture_secret.empty())
        command->env.emplace_back(sidecar_protocol::capture_secret_env, services.sidecar.capture_secret);
    // The client's file points at this port for as long as the intercept is
    // recorded, also when we end: the proxy goes on, and the next start
    // takes it over (SIGUSR1).
    command->outlive_parent = true;
    return command;
}

Result<HttpInterceptResult> launch_http_intercept(const InterceptServices& services, HttpInterceptState& state,
                                                  const std::string& server_name, const std::string& url,
                                                  const std::string& source, std::uint16_t ws_port,
                                                  const std::optional<std::string>& given_config_path,
                                                  std::optional<std::uint16_t> preferred_port) {
    std::lock_guard launch(state.launch_mutex);
    if (state.closing.load()) return make_error("Failed to start proxy: Corvid is shutting down");
    const std::uint64_t moves_before = serve_moves_now(state);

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
    // An earlier run's proxy on the saved port is taken over there: the
    // port never stands free while the client's file points at it.
    std::optional<AdoptedProxy> predecessor;
    if (preferred_port && *preferred_port != 0 && in_use.count(*preferred_port) == 0)
        predecessor = take_adopted(state, key);
    // The port is held from here on (its hold goes with the intercept):
    // an earlier run's is held beside its proxy since the start-up, and
    // listens now for this run's.
    std::optional<std::uint16_t> port;
    PortHold hold;
    std::string failure;
    if (predecessor) {
        port = preferred_port;
        hold = std::move(predecessor->hold);
        if (!hold)
            if (auto beside = PortHold::beside(*port)) hold = std::move(*beside);
        if (!hold)
            failure =
                fmt::format("Failed to start proxy: port {} could not be held beside the earlier run's proxy", *port);
        else if (auto listens = hold.listen(); !listens)
            failure = fmt::format("Failed to start proxy: port {}: {}", *port, listens.error());
    } else if (auto chosen = choose_port(services, in_use, preferred_port)) {
        port = chosen->first;
        hold = std::move(chosen->second);
    } else {
        return make_error(
            fmt::format("Failed to start proxy: no free port from {} to {}", first_proxy_port, last_proxy_port));
    }

    const std::string proxy_url = proxy_url_for(url, *port);
    const std::string label = client_label_for(source);

    const bool taking_over = predecessor.has_value();
    const std::string prefix = log_prefix(server_name);
    std::optional<common::Spawned> spawned;
    if (failure.empty()) {
        if (auto command = proxy_command(services, server_name, url, source, ws_port, *port, hold, config_path);
            !command) {
            failure = command.error();
        } else if (auto started = common::spawn(*command); !started) {
            failure = fmt::format("Failed to start proxy: {}", started.error());
        } else if (auto ended = wait_until_listening(services, *started->events, prefix, *port)) {
            end_process_tree(services, std::move(started->child));
            failure = fmt::format("Failed to start proxy: {}", ended->error);
        } else {
            spawned = std::move(*started);
        }
    }
    if (!spawned) {
        if (!taking_over) return make_error(failure);
        HttpInterceptEntry entry{server_name, url, proxy_url, *port, source, config_path, label};
        // The earlier run's proxy still serves the file: it goes on as this
        // run's, the port held beside it. Should it have ended meanwhile,
        // its watch starts this run's proxy on the held port at once, as
        // after any end of a kept proxy.
        return keep_predecessor(services, state, key, std::move(entry), ws_port, std::move(*predecessor),
                                std::move(hold), failure);
    }
    if (predecessor) {
        services.sidecar.write(
            prefix, fmt::format("took over :{} from the proxy of an earlier run (pid {})", *port, predecessor->pid));
        end_predecessor(services, std::move(*predecessor));
    }

    std::string message;
    if (config_file) {
        // A file that could not be patched leaves no proxy behind: the
        // client would never reach it.
        if (std::string failed = patch_client_config(*config_file, source, server_name, proxy_url); !failed.empty()) {
            end_process_tree(services, std::move(spawned->child));
            return HttpInterceptResult{false, fmt::format("Could not patch {}: {}", *config_path, failed), std::nullopt,
                                       config_path};
        }
        message = fmt::format("Config patched \u2014 restart {} to apply", label);
    } else {
        message = fmt::format("Proxy started on :{} \u2014 {} config not found. Point {} at {} manually.", *port, label,
                              label, proxy_url);
    }
    {
        std::lock_guard lock(state.entries_mutex);
        state.entries[key] = HttpInterceptEntry{server_name, url, proxy_url, *port, source, config_path, label};
        ProxyLife life;
        life.ws_port = ws_port;
        life.started = services.sidecar.now();
        state.lives[key] = std::move(life);
    }
    keep_proxy(services, state, key, ws_port, moves_before, std::move(*spawned), std::move(hold), prefix);
    save_http_intercepts(state);
    return HttpInterceptResult{true, std::move(message), proxy_url, config_path};
}

}  // namespace corvid::http_intercept
