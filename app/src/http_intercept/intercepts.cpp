#include "http_intercept/intercepts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/json_reader.h"
#include "common/paths.h"
#include "common/pidfd.h"
#include "common/proc_table.h"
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

// Whether a proxy could listen on `port` again: as the proxy binds it
// (SO_REUSEADDR, so the connections of the proxy that ended there do not
// count), once.
bool port_can_be_held(std::uint16_t port) {
    Socket s;
    if (s.fd() < 0) return false;
    const int on = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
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
    for (const auto& [key, entry] : state.entries)
        if (auto life = state.lives.find(key); life == state.lives.end() || !life->second.stopped)
            ports.insert(entry.proxy_port);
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

// What the wait for a new proxy found: nothing when it listens (or is
// still starting when the wait is over), else why it ended.
struct NotListening {
    std::string error;
    // It could not listen on its port: another program holds it.
    bool port_taken = false;
};

// Ends a proxy of an earlier run that this run's proxy has taken over:
// SIGTERM (it stops accepting, finishes what is under way and delivers the
// records it held), SIGKILL should it still run after a few seconds.
void end_predecessor(const InterceptServices& services, AdoptedProxy predecessor) {
    if (predecessor.pidfd < 0) return;
    (void)common::pidfd_kill(predecessor.pidfd, SIGTERM);
    auto held = std::make_shared<AdoptedProxy>(std::move(predecessor));
    auto timer = std::make_shared<boost::asio::steady_timer>(services.sidecar.loop, 5s);
    timer->async_wait([timer, held](const boost::system::error_code&) {
        pollfd ended{held->pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) (void)common::pidfd_kill(held->pidfd, SIGKILL);
    });
}

// Whether the process behind the pidfd has not ended.
bool still_runs(const AdoptedProxy& proxy) {
    if (proxy.pidfd < 0) return false;
    pollfd ended{proxy.pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

// Waits until the proxy listens on its port or ends, `limit` at most,
// logging its standard-error lines meanwhile. With a predecessor on the
// port (which accepts connections already), the proxy's own word that it
// listens counts; a predecessor that will not share the port is ended as
// soon as the proxy says the port is busy.
std::optional<NotListening> wait_until_listening(const InterceptServices& services, common::EventChannel& events,
                                                 const std::string& prefix, std::uint16_t port,
                                                 std::optional<AdoptedProxy>* predecessor = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + services.ready_limit;
    const bool taking_over = predecessor != nullptr && predecessor->has_value();
    const std::string listening = fmt::format("http: proxying 127.0.0.1:{} ", port);
    bool said_listening = false;
    std::optional<std::string> last_error_line;
    bool port_taken = false;
    for (;;) {
        if (taking_over ? said_listening : accepts_connections(port)) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;  // still starting: it may yet listen
        const auto slice = std::min<std::chrono::milliseconds>(
            20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
        bool timed_out = false;
        auto event = events.recv_for(slice, &timed_out);
        if (!event) {
            if (timed_out) continue;
            return NotListening{last_error_line.value_or("the proxy ended before it listened"), port_taken};
        }
        switch (event->kind) {
            case common::ProcessEvent::Kind::Stderr: {
                std::string line = common::utf8_lossy(event->text);
                services.sidecar.write(prefix, line);
                if (line.starts_with(listening)) said_listening = true;
                if (line.find("cannot listen on") != std::string::npos) port_taken = true;
                if (taking_over && predecessor->has_value() && line.find(" is busy ") != std::string::npos) {
                    end_predecessor(services, std::move(**predecessor));
                    predecessor->reset();
                }
                last_error_line = std::move(line);
                break;
            }
            case common::ProcessEvent::Kind::Terminated:
                return NotListening{
                    last_error_line.value_or(supervisor::termination_status_text(event->code, event->signal)),
                    port_taken};
            default: break;
        }
    }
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
                key == "client_label" || key == "proxy_port" || key == "config_path" || key == "proxy_pid")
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
            else if (key == "proxy_pid")
                e.proxy_pid = json::read_optional(r, json::read_i64);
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
        // A stopped intercept's file is put back: the next start has
        // nothing to re-apply for it.
        for (const auto& [key, entry] : state.entries)
            if (auto life = state.lives.find(key); life == state.lives.end() || !life->second.stopped)
                entries.push_back(entry);
    }
    (void)common::create_private_dirs(path->parent_path());
    // The upstream URLs may carry keys.
    common::AtomicWriteOptions options;
    options.mode = 0600;
    (void)common::atomic_write(*path, http_intercepts_text(entries), options);
}

namespace {

// The command line of an intercept's proxy. Credentials in the URL (user
// information, a query) stay off it.
Result<common::Command> proxy_command(const InterceptServices& services, const std::string& server_name,
                                      const std::string& url, const std::string& source, std::uint16_t ws_port,
                                      std::uint16_t port) {
    auto command = supervisor::sidecar_command();
    if (!command) return make_error(fmt::format("Sidecar not found: {}", command.error()));
    command->args = {"http"};
    supervisor::add_url_flag(*command, "--upstream", sidecar_protocol::upstream_url_env, url);
    command->args.insert(command->args.end(), {"--port", std::to_string(port), "--ws-inject", std::to_string(ws_port),
                                               "--server-name=" + server_name, "--client=" + source});
    supervisor::add_relay_options(*command, read_settings(services));
    if (!services.sidecar.capture_secret.empty())
        command->env.emplace_back(sidecar_protocol::capture_secret_env, services.sidecar.capture_secret);
    // The client's file points at this port for as long as the intercept is
    // recorded, also when we end: the proxy goes on, and the next start
    // takes it over.
    command->outlive_parent = true;
    return command;
}

void watch_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                 std::string prefix, std::shared_ptr<common::EventChannel> events);
void restart_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                   const std::string& ended);
void give_up(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
             const HttpInterceptEntry& entry, const std::string& reason);

// What an earlier run's proxy that this run keeps is said to have ended
// with: it is not our child, so its exit status is not ours to read.
constexpr std::string_view kept_proxy_ended = "the earlier run's proxy ended";

// Has the key's kept proxy restarted on the pool when it ends (its pidfd
// turns readable), unless it is no longer the key's proxy by then. False
// when it cannot be watched.
bool watch_kept_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
                      const AdoptedProxy& proxy) {
    const int fd = ::fcntl(proxy.pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    boost::system::error_code ec;
    auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(services.sidecar.loop);
    watch->assign(fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    auto shared = std::make_shared<const InterceptServices>(services);
    std::weak_ptr<int> alive = state.lifetime;
    HttpInterceptState* at = &state;
    const pid_t pid = proxy.pid;
    watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [watch, shared, at, alive, key, pid](const boost::system::error_code& waited) {
                          if (waited) return;
                          if (auto living = alive.lock(); !living || at->closing.load()) return;
                          shared->sidecar.run_task([shared, at, alive, key, pid] {
                              auto living = alive.lock();
                              if (!living) return;
                              restart_proxy(*shared, *at, key, pid, std::string(kept_proxy_ended));
                          });
                      });
    return true;
}

// Keeps the proxy just started as the key's own: told where serve is now
// should it have moved since `moves_before`, its pid in the entry, watched.
void keep_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
                std::uint16_t ws_port, std::uint64_t moves_before, common::Spawned spawned, const std::string& prefix) {
    const pid_t pid = spawned.child->pid();
    {
        std::lock_guard lock(state.entries_mutex);
        if (auto it = state.entries.find(key); it != state.entries.end()) it->second.proxy_pid = pid;
    }
    {
        std::lock_guard lock(state.processes_mutex);
        // Serve moved while this proxy started: it was not among the told.
        if (state.serve_moves != moves_before && state.serve_port && *state.serve_port != ws_port)
            tell_serve_port(*spawned.child, *state.serve_port);
        state.processes[key] = std::move(spawned.child);
    }
    watch_proxy(services, state, key, pid, prefix, std::move(spawned.events));
}

std::uint64_t serve_moves_now(HttpInterceptState& state) {
    std::lock_guard lock(state.processes_mutex);
    return state.serve_moves;
}

// The proxy an earlier run left for the key, taken out of the adopted ones.
std::optional<AdoptedProxy> take_adopted(HttpInterceptState& state, const std::string& key) {
    std::lock_guard lock(state.processes_mutex);
    auto it = state.adopted.find(key);
    if (it == state.adopted.end()) return std::nullopt;
    std::optional<AdoptedProxy> found(std::move(it->second));
    state.adopted.erase(it);
    return found;
}

// This run's proxy could not take the port over (`failure`) while the
// earlier run's still holds it: that one goes on as the key's proxy, with
// its pid in the entry (a restart of the program spares it, the next start
// tries the take-over again), and when it ends this run starts its own on
// the port, as for any proxy of ours. Its output went with the run that
// started it, and it reports to the serve port it was started with.
// Called with the launch lock held.
Result<HttpInterceptResult> keep_predecessor(const InterceptServices& services, HttpInterceptState& state,
                                             const std::string& key, HttpInterceptEntry entry, std::uint16_t ws_port,
                                             AdoptedProxy predecessor, const std::string& failure) {
    if (entry.config_path) {
        // The file is made to name the port again, as a launch would.
        if (std::string failed =
                patch_client_config(*entry.config_path, entry.source, entry.server_name, entry.proxy_url);
            !failed.empty()) {
            end_predecessor(services, std::move(predecessor));
            return HttpInterceptResult{false, fmt::format("Could not patch {}: {}", *entry.config_path, failed),
                                       std::nullopt, entry.config_path};
        }
    }
    const pid_t pid = predecessor.pid;
    if (!watch_kept_proxy(services, state, key, predecessor)) {
        end_predecessor(services, std::move(predecessor));
        return make_error(failure);
    }
    const std::string why =
        fmt::format("take-over failed ({}); the earlier run's proxy, pid {}, goes on", failure, pid);
    services.sidecar.write(log_prefix(entry.server_name),
                           fmt::format("could not take over :{}: {}", entry.proxy_port, why));
    HttpInterceptResult result{true, fmt::format("The earlier run's proxy goes on \u2014 {}", why), entry.proxy_url,
                               entry.config_path};
    {
        std::lock_guard lock(state.entries_mutex);
        entry.proxy_pid = pid;
        state.entries[key] = std::move(entry);
        ProxyLife life;
        life.ws_port = ws_port;
        life.started = services.sidecar.now();
        life.last_exit = why;
        state.lives[key] = std::move(life);
    }
    {
        std::lock_guard lock(state.processes_mutex);
        state.kept[key] = std::move(predecessor);
    }
    save_http_intercepts(state);
    return result;
}

}  // namespace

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
    const std::optional<std::uint16_t> port =
        predecessor ? preferred_port : choose_port(services, in_use, preferred_port);
    if (!port)
        return make_error(
            fmt::format("Failed to start proxy: no free port from {} to {}", first_proxy_port, last_proxy_port));

    const std::string proxy_url = proxy_url_for(url, *port);
    const std::string label = client_label_for(source);

    const bool taking_over = predecessor.has_value();
    const std::string prefix = log_prefix(server_name);
    std::optional<common::Spawned> spawned;
    std::string failure;
    if (auto command = proxy_command(services, server_name, url, source, ws_port, *port); !command) {
        failure = command.error();
    } else if (auto started = common::spawn(*command); !started) {
        failure = fmt::format("Failed to start proxy: {}", started.error());
    } else if (auto ended = wait_until_listening(services, *started->events, prefix, *port, &predecessor)) {
        end_process_tree(services, std::move(started->child));
        failure = fmt::format("Failed to start proxy: {}", ended->error);
    } else {
        spawned = std::move(*started);
    }
    if (!spawned) {
        if (!taking_over) return make_error(failure);
        HttpInterceptEntry entry{server_name, url, proxy_url, *port, source, config_path, label};
        // The earlier run's proxy still holds the port and serves the file:
        // it goes on as this run's.
        if (predecessor && still_runs(*predecessor))
            return keep_predecessor(services, state, key, std::move(entry), ws_port, std::move(*predecessor), failure);
        // It is gone (it would not share the port, or ended meanwhile): the
        // file points at a port nobody holds, and is put back at once.
        {
            std::lock_guard lock(state.entries_mutex);
            state.entries[key] = entry;
            state.lives[key].ws_port = ws_port;
        }
        give_up(services, state, key, entry, fmt::format("the take-over of port {} failed: {}", *port, failure));
        return HttpInterceptResult{false, failure, std::nullopt, config_path};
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
    keep_proxy(services, state, key, ws_port, moves_before, std::move(*spawned), prefix);
    save_http_intercepts(state);
    return HttpInterceptResult{true, std::move(message), proxy_url, config_path};
}

namespace {

// The proxy is not started again: the client's file is put back at once, so
// that it does not point at a port that anyone may take, and the row says
// why. Called with the launch lock held.
void give_up(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
             const HttpInterceptEntry& entry, const std::string& reason) {
    std::string outcome;
    if (!entry.config_path) {
        outcome = "no config was patched";
    } else {
        std::error_code ec;
        std::string failed = fs::exists(*entry.config_path, ec)
                                 ? revert_http_intercept(*entry.config_path, entry.source, entry.server_name)
                                 : std::string("the config has moved");
        outcome = failed.empty() ? fmt::format("{}'s config put back", entry.client_label)
                                 : fmt::format("put {}'s config back by hand: {}", entry.client_label, failed);
    }
    const std::string stopped = fmt::format("{} \u2014 {}", reason, outcome);
    services.sidecar.write(log_prefix(entry.server_name), "not restarted: " + stopped);
    {
        std::lock_guard lock(state.entries_mutex);
        if (auto it = state.entries.find(key); it != state.entries.end()) it->second.proxy_pid.reset();
        state.lives[key].stopped = stopped;
    }
    save_http_intercepts(state);
}

// After the key's proxy `pid` ended on its own: it is reaped, and started
// again on its own port (at once, a few times in a row at most, as serve
// is), unless the intercept was stopped meanwhile.
void restart_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                   const std::string& ended) {
    std::lock_guard launch(state.launch_mutex);
    {
        std::unique_ptr<common::Child> dead;
        std::optional<AdoptedProxy> dead_kept;
        std::lock_guard lock(state.processes_mutex);
        if (auto it = state.processes.find(key);
            it != state.processes.end() && it->second && it->second->pid() == pid) {
            dead = std::move(it->second);
            state.processes.erase(it);
        } else if (auto kept = state.kept.find(key); kept != state.kept.end() && kept->second.pid == pid) {
            dead_kept.emplace(std::move(kept->second));
            state.kept.erase(kept);
        } else {
            return;
        }
        // Its handle goes here, and the ended process with it.
    }
    if (state.closing.load()) return;
    HttpInterceptEntry entry;
    ProxyLife life;
    {
        std::lock_guard lock(state.entries_mutex);
        auto it = state.entries.find(key);
        if (it == state.entries.end()) return;
        entry = it->second;
        life = state.lives[key];
    }
    const std::string prefix = log_prefix(entry.server_name);
    const std::uint16_t port = entry.proxy_port;
    const supervisor::SupervisorTimings& timings = services.sidecar.timings;
    life.last_exit = ended;
    services.sidecar.write(prefix, fmt::format("proxy on :{} ended ({})", port, ended));
    auto store_life = [&] {
        std::lock_guard lock(state.entries_mutex);
        state.lives[key] = life;
    };
    for (;;) {
        if (services.sidecar.now() - life.started > timings.restart_threshold) life.in_a_row = 0;
        if (life.in_a_row >= timings.max_restarts) {
            store_life();
            return give_up(services, state, key, entry,
                           fmt::format("max restarts ({}) reached, last: {}", timings.max_restarts, *life.last_exit));
        }
        ++life.in_a_row;
        ++life.restarts;
        if (!port_can_be_held(port)) {
            store_life();
            return give_up(services, state, key, entry, fmt::format("port {} was taken by another program", port));
        }
        const std::uint64_t moves_before = serve_moves_now(state);
        std::uint16_t ws_port = life.ws_port;
        {
            std::lock_guard lock(state.processes_mutex);
            if (state.serve_port) ws_port = *state.serve_port;
        }
        auto command = proxy_command(services, entry.server_name, entry.original_url, entry.source, ws_port, port);
        auto spawned = command ? common::spawn(*command) : Result<common::Spawned>(make_error(command.error()));
        if (!spawned) {
            store_life();
            return give_up(services, state, key, entry, fmt::format("Failed to start proxy: {}", spawned.error()));
        }
        life.started = services.sidecar.now();
        if (auto failed = wait_until_listening(services, *spawned->events, prefix, port)) {
            end_process_tree(services, std::move(spawned->child));
            life.last_exit = failed->error;
            if (failed->port_taken) {
                store_life();
                return give_up(services, state, key, entry, fmt::format("port {} was taken by another program", port));
            }
            continue;
        }
        store_life();
        services.sidecar.write(
            prefix, fmt::format("restarted on :{} (restart {}/{})", port, life.in_a_row, timings.max_restarts));
        keep_proxy(services, state, key, ws_port, moves_before, std::move(*spawned), prefix);
        save_http_intercepts(state);
        return;
    }
}

// Echoes the proxy's standard error on the service loop and, when it ends
// while it is still the key's proxy, has it restarted on the pool.
void watch_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                 std::string prefix, std::shared_ptr<common::EventChannel> events) {
    auto shared = std::make_shared<const InterceptServices>(services);
    auto ended = std::make_shared<bool>(false);
    std::weak_ptr<int> alive = state.lifetime;
    HttpInterceptState* at = &state;
    supervisor::read_events_on(
        services.sidecar.loop, std::move(events),
        [shared, at, alive, key, pid, prefix = std::move(prefix), ended](std::optional<common::ProcessEvent> event) {
            if (*ended || !event) return;
            if (event->kind == common::ProcessEvent::Kind::Stderr) {
                shared->sidecar.write(prefix, common::utf8_lossy(event->text));
            } else if (event->kind == common::ProcessEvent::Kind::Terminated) {
                *ended = true;
                // The exit clean-up ends every proxy: none is restarted then.
                if (auto living = alive.lock(); !living || at->closing.load()) return;
                const std::string status = supervisor::termination_status_text(event->code, event->signal);
                shared->sidecar.run_task([shared, at, alive, key, pid, status] {
                    auto living = alive.lock();
                    if (!living) return;
                    restart_proxy(*shared, *at, key, pid, status);
                });
            }
        });
}

}  // namespace

HttpInterceptResult http_intercept_stop(const InterceptServices& services, HttpInterceptState& state,
                                        const std::string& key) {
    // A restart under way finishes first: the proxy it starts is this
    // stop's to end.
    std::lock_guard launch(state.launch_mutex);
    {
        std::lock_guard lock(state.processes_mutex);
        if (auto it = state.processes.find(key); it != state.processes.end()) {
            std::unique_ptr<common::Child> child = std::move(it->second);
            state.processes.erase(it);
            end_process_tree(services, std::move(child));
        }
        if (auto it = state.kept.find(key); it != state.kept.end()) {
            end_predecessor(services, std::move(it->second));
            state.kept.erase(it);
        }
    }
    std::optional<HttpInterceptEntry> entry;
    std::optional<std::string> stopped;
    {
        std::lock_guard lock(state.entries_mutex);
        if (auto it = state.entries.find(key); it != state.entries.end()) {
            entry = std::move(it->second);
            state.entries.erase(it);
        }
        if (auto it = state.lives.find(key); it != state.lives.end()) {
            stopped = it->second.stopped;
            state.lives.erase(it);
        }
    }
    save_http_intercepts(state);

    if (!entry) return {false, fmt::format("No active intercept for '{}'", key), std::nullopt, std::nullopt};
    // Its proxy was given up on, and the file dealt with then.
    if (stopped) return {true, fmt::format("Removed \u2014 {}", *stopped), std::nullopt, entry->config_path};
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

nlohmann::ordered_json http_intercepts_listing(HttpInterceptState& state) {
    auto text_or_null = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::lock_guard lock(state.entries_mutex);
    for (const auto& [key, entry] : state.entries) {
        nlohmann::ordered_json row = to_json(entry);
        const auto life = state.lives.find(key);
        const ProxyLife none;
        const ProxyLife& l = life == state.lives.end() ? none : life->second;
        row["restarts"] = l.restarts;
        row["last_exit"] = text_or_null(l.last_exit);
        row["stopped"] = text_or_null(l.stopped);
        list.push_back(std::move(row));
    }
    return list;
}

namespace {

// The NUL-separated strings of /proc/{pid}/{file}; empty when unreadable.
std::vector<std::string> proc_strings(pid_t pid, const char* file) {
    auto text = client_config::read_config_text(fs::path("/proc") / std::to_string(pid) / file);
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        out.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

}  // namespace

bool is_our_proxy_for(pid_t pid, const HttpInterceptEntry& entry) {
    auto info = common::read_process(pid);
    if (!info || info->uid != ::getuid() || info->exe.empty()) return false;
    auto sidecar = supervisor::sidecar_path();
    std::error_code ec;
    if (!sidecar || fs::weakly_canonical(*sidecar, ec) != info->exe) return false;
    const std::vector<std::string> args = proc_strings(pid, "cmdline");
    if (args.size() < 2 || args[1] != "http") return false;
    auto value_of = [&](std::string_view flag) -> std::optional<std::string> {
        for (std::size_t i = 2; i + 1 < args.size(); ++i)
            if (args[i] == flag) return args[i + 1];
        return std::nullopt;
    };
    if (value_of("--port") != std::to_string(entry.proxy_port) || !value_of("--ws-inject")) return false;
    // The whole upstream is in the environment when it carries credentials.
    const std::string whole = fmt::format("{}={}", sidecar_protocol::upstream_url_env, entry.original_url);
    for (const auto& variable : proc_strings(pid, "environ"))
        if (variable == whole) return true;
    return value_of("--upstream") == entry.original_url;
}

std::set<pid_t> adopt_running_proxies(HttpInterceptState& state) {
    std::set<pid_t> adopted;
    auto path = http_intercepts_path();
    if (!path) return adopted;
    auto text = client_config::read_config_text(*path);
    if (!text) return adopted;
    auto entries = parse_http_intercepts(*text);
    if (!entries) return adopted;
    for (const auto& entry : *entries) {
        if (!entry.proxy_pid || *entry.proxy_pid <= 0 || *entry.proxy_pid > std::numeric_limits<pid_t>::max()) continue;
        const auto pid = static_cast<pid_t>(*entry.proxy_pid);
        if (!is_our_proxy_for(pid, entry)) continue;
        // Held by its pidfd from here on, and checked again through it: a
        // pid reused in between is never taken for ours.
        const int fd = common::pidfd_open(pid);
        if (fd < 0) continue;
        AdoptedProxy held(pid, fd);
        if (!is_our_proxy_for(pid, entry)) continue;
        std::lock_guard lock(state.processes_mutex);
        state.adopted[http_intercept_key(entry.config_path, entry.server_name, entry.source)] = std::move(held);
        adopted.insert(pid);
    }
    return adopted;
}

std::set<pid_t> running_proxy_pids(HttpInterceptState& state) {
    std::set<pid_t> pids;
    std::lock_guard lock(state.processes_mutex);
    for (const auto& [key, child] : state.processes)
        if (child) pids.insert(child->pid());
    for (const auto& [key, proxy] : state.kept) pids.insert(proxy.pid);
    return pids;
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
            (void)launch_http_intercept(services, state, entry.server_name, entry.original_url, entry.source, ws_port,
                                        entry.config_path, entry.proxy_port);
        }
    }
    // An earlier run's proxy that nothing took over serves no file of ours.
    std::map<std::string, AdoptedProxy> left;
    {
        std::lock_guard lock(state.processes_mutex);
        left.swap(state.adopted);
    }
    for (auto& [key, proxy] : left) end_predecessor(services, std::move(proxy));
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
    registry.add("list_http_intercepts", {},
                 [state]() -> registry::BodyResult { return http_intercepts_listing(*state); });
}

}  // namespace corvid::http_intercept
