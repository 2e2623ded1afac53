// The supervision of the running proxies: each one's output read and its end
// answered with a restart on its own port (a few in a row at most, then the
// client's file put back); the proxies an earlier run left running, found at
// start-up, taken over by the restore or kept until they end.

#include "http_intercept/proxy_supervision.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <limits>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/pidfd.h"
#include "common/proc_table.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "http_intercept/client_config.h"
#include "http_intercept/proxy_launch.h"
#include "http_intercept/stash_repair.h"
#include "sidecar/child_output.h"

namespace corvid::http_intercept {

namespace {

using namespace std::chrono_literals;

// Tells one proxy where serve is now. A proxy that has ended reads nothing:
// the failed write is of no consequence.
void tell_serve_port(common::Child& child, std::uint16_t port) {
    (void)child.write_stdin(fmt::format("{}{}\n", sidecar_protocol::serve_moved_line, port));
}

void watch_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                 std::string prefix, std::shared_ptr<common::EventChannel> events);
void restart_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                   const std::string& ended);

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

}  // namespace

void end_predecessor(const InterceptServices& services, AdoptedProxy predecessor) {
    if (predecessor.pidfd < 0) return;
    (void)common::pidfd_kill(predecessor.pidfd, sidecar_protocol::hand_over_signal);
    auto held = std::make_shared<AdoptedProxy>(std::move(predecessor));
    auto timer = std::make_shared<boost::asio::steady_timer>(services.sidecar.loop, 5s);
    timer->async_wait([timer, held](const boost::system::error_code&) {
        pollfd ended{held->pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) (void)common::pidfd_kill(held->pidfd, SIGKILL);
    });
}

bool still_runs(const AdoptedProxy& proxy) {
    if (proxy.pidfd < 0) return false;
    pollfd ended{proxy.pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

void keep_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
                std::uint16_t ws_port, std::uint64_t moves_before, common::Spawned spawned, PortHold hold,
                const std::string& prefix) {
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
        state.holds[key] = std::move(hold);
    }
    watch_proxy(services, state, key, pid, prefix, std::move(spawned.events));
}

std::uint64_t serve_moves_now(HttpInterceptState& state) {
    std::lock_guard lock(state.processes_mutex);
    return state.serve_moves;
}

std::optional<AdoptedProxy> take_adopted(HttpInterceptState& state, const std::string& key) {
    std::lock_guard lock(state.processes_mutex);
    auto it = state.adopted.find(key);
    if (it == state.adopted.end()) return std::nullopt;
    std::optional<AdoptedProxy> found(std::move(it->second));
    state.adopted.erase(it);
    return found;
}

Result<HttpInterceptResult> keep_predecessor(const InterceptServices& services, HttpInterceptState& state,
                                             const std::string& key, HttpInterceptEntry entry, std::uint16_t ws_port,
                                             AdoptedProxy predecessor, PortHold hold, const std::string& failure) {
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
    // Ended already, it is followed at once by this run's proxy (its watch
    // has fired); the row says so meanwhile.
    const bool goes_on = still_runs(predecessor);
    const std::string why = fmt::format("take-over failed ({}); the earlier run's proxy, pid {}, {}", failure, pid,
                                        goes_on ? "goes on" : "ended meanwhile: this run's is started on the port");
    services.sidecar.write(log_prefix(entry.server_name),
                           fmt::format("could not take over :{}: {}", entry.proxy_port, why));
    HttpInterceptResult result{
        true, fmt::format("{} \u2014 {}", goes_on ? "The earlier run's proxy goes on" : "Restarting", why),
        entry.proxy_url, entry.config_path};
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
        // Held beside it, taking none of the connections it is to serve.
        hold.stop_listening();
        state.holds[key] = std::move(hold);
    }
    save_http_intercepts(state);
    return result;
}

void give_up(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
             const HttpInterceptEntry& entry, const std::string& reason) {
    std::string outcome;
    if (!entry.config_path) {
        outcome = "no config was patched";
    } else {
        std::error_code ec;
        // Only the entry that names this port: the proxy may have put it
        // back itself as it ended.
        auto put = fs::exists(*entry.config_path, ec)
                       ? put_back_own_entry(*entry.config_path, entry.source, entry.server_name, entry.proxy_port)
                       : Result<PutBack>(make_error("the config has moved"));
        if (!put)
            outcome = fmt::format("put {}'s config back by hand: {}", entry.client_label, put.error());
        else if (*put == PutBack::put_back)
            outcome = fmt::format("{}'s config put back", entry.client_label);
        else if (*put == PutBack::not_stashed)
            outcome = fmt::format("{}'s config was put back already", entry.client_label);
        else
            outcome = fmt::format("{}'s config names another address now and is left as it is", entry.client_label);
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

namespace {

// After the key's proxy `pid` ended on its own: it is reaped, and started
// again on its own port (at once, a few times in a row at most, as serve
// is), unless the intercept was stopped meanwhile.
void restart_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key, pid_t pid,
                   const std::string& ended) {
    std::lock_guard launch(state.launch_mutex);
    // The port's hold, kept through the restarts (connections wait in its
    // queue meanwhile), and let go after the client's file is put back
    // should the proxy not come again.
    PortHold hold;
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
        if (auto held = state.holds.find(key); held != state.holds.end()) {
            hold = std::move(held->second);
            state.holds.erase(held);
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
        // A kept proxy whose port could not be held beside it left it
        // unheld: it is held now, if it still can be.
        if (!hold)
            if (auto beside = PortHold::beside(port)) hold = std::move(*beside);
        if (!hold || !hold.listen()) {
            store_life();
            return give_up(services, state, key, entry, fmt::format("port {} was taken by another program", port));
        }
        const std::uint64_t moves_before = serve_moves_now(state);
        std::uint16_t ws_port = life.ws_port;
        {
            std::lock_guard lock(state.processes_mutex);
            if (state.serve_port) ws_port = *state.serve_port;
        }
        auto command = proxy_command(services, entry.server_name, entry.original_url, entry.source, ws_port, port, hold,
                                     entry.config_path);
        auto spawned = command ? common::spawn(*command) : Result<common::Spawned>(make_error(command.error()));
        if (!spawned) {
            store_life();
            return give_up(services, state, key, entry, fmt::format("Failed to start proxy: {}", spawned.error()));
        }
        life.started = services.sidecar.now();
        if (auto failed = wait_until_listening(services, *spawned->events, prefix, port)) {
            end_process_tree(services, std::move(spawned->child));
            life.last_exit = failed->error;
            continue;
        }
        store_life();
        services.sidecar.write(
            prefix, fmt::format("restarted on :{} (restart {}/{})", port, life.in_a_row, timings.max_restarts));
        keep_proxy(services, state, key, ws_port, moves_before, std::move(*spawned), std::move(hold), prefix);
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

void follow_serve_port(HttpInterceptState& state, std::uint16_t port) {
    std::lock_guard lock(state.processes_mutex);
    state.serve_port = port;
    ++state.serve_moves;
    for (auto& [key, child] : state.processes)
        if (child) tell_serve_port(*child, port);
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
        if (auto beside = PortHold::beside(entry.proxy_port)) held.hold = std::move(*beside);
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
    // Their ports stay held until the files that name them are put back.
    std::vector<PortHold> left_holds;
    for (auto& [key, proxy] : left) {
        left_holds.push_back(std::move(proxy.hold));
        end_predecessor(services, std::move(proxy));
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

}  // namespace corvid::http_intercept
