#include "sidecar/supervisor.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "sidecar/child_output.h"
#include "sidecar/serve_proof.h"
#include "sidecar/sidecar_api.h"
#include "sidecar/token.h"

namespace corvid::supervisor {
namespace {

constexpr std::string_view prefix = "sidecar: ";

// Which supervisor owns sidecar_monitor_active: a supervisor that was
// replaced (stop_proxy) must not clear the flag of the one after it.
std::mutex g_monitor_mutex;
std::uint64_t g_monitor_owner = 0;
std::uint64_t g_next_supervisor = 0;

bool superseded(std::uint64_t generation) {
    return sidecar_stop_requested.load() || sidecar_generation.load() != generation;
}

struct Supervision {
    SidecarContext context;
    std::string token;
    std::uint16_t ws_port;
    std::optional<std::string> db_path;
    std::uint64_t generation;
    std::uint64_t id;
};

void end_supervision(std::uint64_t id) {
    {
        std::lock_guard lock(g_monitor_mutex);
        if (g_monitor_owner == id) {
            g_monitor_owner = 0;
            sidecar_monitor_active.store(false);
        }
    }
    wake_sidecar_tasks();
}

// The hourly token rotation of one supervision: a timer on the service
// loop; the request itself goes to the context's task runner, so the loop
// never waits for the sidecar.
class Rotation : public std::enable_shared_from_this<Rotation> {
public:
    Rotation(SidecarContext context, std::string mine, std::uint64_t generation)
        : context_(std::move(context)), mine_(std::move(mine)), generation_(generation), timer_(context_.loop) {}

    void start() { wait(std::chrono::steady_clock::now() + context_.timings.rotation_period); }
    const boost::asio::any_io_executor& executor() const { return context_.loop; }
    // Loop thread: a stop or the end of the supervision may have come.
    void wake() { timer_.cancel(); }

private:
    bool over() const { return superseded(generation_) || !sidecar_monitor_active.load(); }

    void wait(std::chrono::steady_clock::time_point deadline);
    void rotate();
    void answered(const common::HttpResult& reply, std::string next);

    SidecarContext context_;
    std::string mine_;
    std::uint64_t generation_;
    boost::asio::steady_timer timer_;
    // The supervision's own serve holds the token: set once a rotation of
    // ours or a restart of ours stored one.
    bool follows_ = false;

    friend class Supervisor;
};

// The rotations that wait, so a stop reaches them at once.
std::mutex g_rotations_mutex;
std::vector<std::weak_ptr<Rotation>> g_rotations;

void Rotation::wait(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(g_rotations_mutex);
        std::erase_if(g_rotations, [](const std::weak_ptr<Rotation>& r) { return r.expired(); });
        g_rotations.push_back(weak_from_this());
    }
    // A stop before the timer was set is seen here.
    if (over()) return;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), deadline](const boost::system::error_code& ec) {
        if (self->over()) return;
        if (ec) {
            // Woken without a stop: the rest of the period still runs.
            self->wait(deadline);
            return;
        }
        self->rotate();
    });
}

void Rotation::rotate() {
    std::string next = new_auth_token();
    SidecarAuth::Snapshot current = context_.auth->snapshot();
    // A later start stored a token of its own; its supervisor rotates it.
    if (!follows_ && current.token != mine_) return;
    // A restart of this supervision gave its serve a token of its own.
    mine_ = current.token;

    common::HttpRequest request =
        common::json_post(sidecar_url(current.port, sidecar_protocol::route::rotate_token),
                          nlohmann::json{{"token", next}}.dump(), context_.timings.rotation_timeout);
    with_auth_header(request, mine_);
    context_.run_task([self = shared_from_this(), request = std::move(request), next = std::move(next)]() mutable {
        common::HttpResult reply = send_to_serve(request);
        boost::asio::post(self->context_.loop, [self, reply = std::move(reply), next = std::move(next)]() mutable {
            self->answered(reply, std::move(next));
        });
    });
}

void Rotation::answered(const common::HttpResult& reply, std::string next) {
    if (reply.success()) {
        // Stored only over the token it replaces: a newer one stays.
        if (!context_.auth->replace_token_if(mine_, next)) return;
        // The answer came over a connection on which serve proved itself.
        (void)context_.auth->mark_proven(next, context_.auth->snapshot().port);
        mine_ = std::move(next);
        follows_ = true;
        context_.write(prefix, "auth token rotated");
    } else {
        context_.write(prefix, "token rotation failed, keeping current token");
    }
    if (over()) return;
    start();
}

// One supervision on the service loop: spawns the serve sidecar, echoes its
// standard error as it comes and spawns it again after a crash.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    explicit Supervisor(Supervision s) : s_(std::move(s)) {}

    void start() {
        const SidecarContext& ctx = s_.context;
        rotation_ = std::make_shared<Rotation>(ctx, s_.token, s_.generation);
        rotation_->start();
        spawn();
    }

private:
    void spawn();
    void on_event(std::uint64_t run, std::optional<common::ProcessEvent> event);
    void on_termination(const common::ProcessEvent& terminated);
    void finish() { end_supervision(s_.id); }

    Supervision s_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t run_ = 0;     // the current run; an earlier run's close is not its
    bool run_over_ = false;     // this run's termination (or close) was handled
    pid_t pid_ = -1;            // the current run's child
    bool port_in_use_ = false;  // the current run said another program holds its port
    std::string store_line_;    // the current run's word on a store it cannot use
    std::shared_ptr<Rotation> rotation_;
    // Cleared when the current run ends: its serve's proof is no longer asked for.
    std::shared_ptr<std::atomic<bool>> run_alive_;
};

void Supervisor::spawn() {
    const SidecarContext& ctx = s_.context;
    if (superseded(s_.generation)) return finish();

    auto command = sidecar_command();
    if (!command) {
        ctx.write(prefix, fmt::format("failed to spawn: {}", command.error()));
        return finish();
    }
    command->args = serve_arguments(s_.ws_port, s_.db_path);
    if (!non_empty(s_.db_path)) {
        // The default database lies in the application data folder,
        // which may not exist yet on a first start.
        if (auto dir = common::app_data_dir()) (void)common::create_private_dirs(*dir);
    }
    // Every spawn has a token of its own: one that a listener may have seen
    // while this serve's predecessor was gone is of no use with this one.
    // The first uses the token its starter stored.
    if (run_ > 0) {
        std::string fresh = new_auth_token();
        const std::uint64_t generation = s_.generation;
        if (!ctx.auth->replace_if([generation] { return !superseded(generation); }, fresh, s_.ws_port)) return finish();
        s_.token = std::move(fresh);
        rotation_->follows_ = true;
    }
    command->env = {{std::string(sidecar_protocol::auth_token_env), s_.token},
                    {std::string(sidecar_protocol::parent_pid_env), std::to_string(::getpid())}};
    if (!ctx.capture_secret.empty())
        command->env.emplace_back(sidecar_protocol::capture_secret_env, ctx.capture_secret);

    auto spawned = common::spawn(*command);
    if (!spawned) {
        ctx.write(prefix, fmt::format("failed to spawn: {}", spawned.error()));
        return finish();
    }
    const pid_t pid = spawned->child->pid();
    std::shared_ptr<common::EventChannel> events = spawned->events;
    ctx.handle->put(std::move(spawned->child));
    // A stop between the spawn and the store found no child to kill.
    if (superseded(s_.generation)) {
        if (auto child = ctx.handle->take_if(pid)) (void)child->kill();
    }
    if (ctx.serve_started) ctx.run_task([tell = ctx.serve_started, port = s_.ws_port] { tell(port); });
    started_ = ctx.now();
    run_over_ = false;
    pid_ = pid;
    port_in_use_ = false;
    store_line_.clear();
    if (run_alive_) run_alive_->store(false);
    run_alive_ = std::make_shared<std::atomic<bool>>(true);
    {
        const std::uint64_t generation = s_.generation;
        prove_new_serve(ctx, s_.token, s_.ws_port, [alive = run_alive_, generation, auth = ctx.auth, token = s_.token] {
            return alive->load() && !superseded(generation) && auth->snapshot().token == token;
        });
    }
    read_events_on(ctx.loop, std::move(events),
                   [self = shared_from_this(), run = ++run_](std::optional<common::ProcessEvent> event) {
                       self->on_event(run, std::move(event));
                   });
}

void Supervisor::on_event(std::uint64_t run, std::optional<common::ProcessEvent> event) {
    if (run != run_ || run_over_) return;
    if (!event || event->kind == common::ProcessEvent::Kind::Terminated) run_alive_->store(false);
    if (!event) {
        // Closed without a termination.
        run_over_ = true;
        return finish();
    }
    if (event->kind == common::ProcessEvent::Kind::Stderr) {
        if (port_in_use_line(event->text) == s_.ws_port) port_in_use_ = true;
        if (event->text.starts_with(sidecar_protocol::store_unusable_prefix))
            store_line_ = common::utf8_lossy(event->text);
        s_.context.write(prefix, common::utf8_lossy(event->text));
    } else if (event->kind == common::ProcessEvent::Kind::Terminated) {
        run_over_ = true;
        on_termination(*event);
    }
}

void Supervisor::on_termination(const common::ProcessEvent& terminated) {
    const SidecarContext& ctx = s_.context;
    // The ended child is reaped now: left in the handle it would stay a
    // zombie until the next spawn, which may never come.
    (void)ctx.handle->take_if(pid_);
    // Its token is of no use now: whether a restart follows or not, the
    // page waits for the next serve's proof.
    // (A rotation since the spawn, if any, gave it the rotation's token.)
    ctx.auth->withdraw_proof(s_.token);
    ctx.auth->withdraw_proof(rotation_->mine_);
    if (superseded(s_.generation)) return finish();
    const std::string status = termination_status_text(terminated.code, terminated.signal);
    auto report_dead = [&](const std::string& reason) {
        ctx.write(prefix, fmt::format("{}, last status: {}", reason, status));
        ctx.auth->set_stopped(reason);
        if (ctx.emit) {
            try {
                ctx.emit(sidecar_dead_event, nlohmann::json{{"reason", reason}, {"status", status}});
            } catch (...) {
            }
        }
        finish();
    };
    // serve has already waited for the port to come free: another start
    // would only wait again. The user chooses another port (set_settings
    // starts serve on it).
    if (port_in_use_ && terminated.code.value_or(0) != 0) return report_dead(port_in_use_text(s_.ws_port));
    // A store that cannot be opened or written stays so until the user
    // mends it: a restart would fail the same way.
    if (terminated.code == sidecar_protocol::store_unusable_exit_code)
        return report_dead(store_line_.empty() ? fmt::format("{}{}", sidecar_protocol::store_unusable_prefix, status)
                                               : store_line_);
    if (ctx.now() - started_ > ctx.timings.restart_threshold) sidecar_restart_count.store(0);
    const std::uint32_t limit = ctx.timings.max_restarts;
    const std::uint32_t previous = sidecar_restart_count.fetch_add(1);
    if (previous >= limit) return report_dead(fmt::format("max restarts ({}) reached", limit));
    ctx.write(prefix, fmt::format("terminated (restart {}/{})", previous + 1, limit));
    spawn();
}

}  // namespace

void wake_sidecar_tasks() {
    std::vector<std::shared_ptr<Rotation>> waiting;
    {
        std::lock_guard lock(g_rotations_mutex);
        for (auto& weak : g_rotations)
            if (auto r = weak.lock()) waiting.push_back(std::move(r));
        g_rotations.clear();
    }
    for (auto& r : waiting) boost::asio::post(r->executor(), [r] { r->wake(); });
}

void SidecarContext::write(std::string_view p, std::string_view message) const {
    if (log)
        log(p, message);
    else
        common::log_line(p, message);
}

std::chrono::steady_clock::time_point SidecarContext::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

void SidecarContext::run_task(std::function<void()> task) const {
    if (spawn_task)
        spawn_task(std::move(task));
    else
        std::thread(std::move(task)).detach();
}

void start_sidecar_monitor(const SidecarContext& context, const SidecarSettings& settings, std::string token) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(g_monitor_mutex);
        bool expected = false;
        if (sidecar_monitor_active.compare_exchange_strong(expected, true)) {
            id = ++g_next_supervisor;
            g_monitor_owner = id;
        }
    }
    if (id == 0) {
        context.write(prefix, "monitor loop already active, skipping duplicate start");
        return;
    }
    Supervision s{context, std::move(token), settings.ws_port, settings.db_path, sidecar_generation.load(), id};
    boost::asio::post(context.loop,
                      [s = std::move(s)]() mutable { std::make_shared<Supervisor>(std::move(s))->start(); });
}

void start_serve_supervision(const SidecarContext& context, const SidecarSettings& settings) {
    sidecar_restart_count.store(0);
    sidecar_stop_requested.store(false);
    std::string token = new_auth_token();
    context.auth->replace(token, settings.ws_port);
    start_sidecar_monitor(context, settings, std::move(token));
}

void release_monitor_flag() {
    std::lock_guard lock(g_monitor_mutex);
    g_monitor_owner = 0;
    sidecar_monitor_active.store(false);
}

bool wait_for_monitor_idle(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sidecar_monitor_active.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string port_in_use_text(std::uint16_t port) {
    return fmt::format(fmt::runtime(sidecar_protocol::port_in_use_format), port);
}

std::optional<std::uint16_t> port_in_use_line(std::string_view line) {
    const std::string_view format = sidecar_protocol::port_in_use_format;
    const std::size_t hole = format.find("{}");
    const std::string_view before = format.substr(0, hole), after = format.substr(hole + 2);
    if (line.size() <= before.size() + after.size() || !line.starts_with(before) || !line.ends_with(after))
        return std::nullopt;
    const std::string_view digits = line.substr(before.size(), line.size() - before.size() - after.size());
    if (digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool serve_port_changed(bool stop_requested, std::uint16_t serving_port, std::uint16_t saved_port) {
    return !stop_requested && serving_port != saved_port;
}

namespace {

constexpr auto supervisor_end_wait = std::chrono::seconds(2);
constexpr auto supervisor_end_poll = std::chrono::milliseconds(10);

// The start of serve on a new port, on the service loop, once the
// supervision it replaces has ended.
class PortChange : public std::enable_shared_from_this<PortChange> {
public:
    PortChange(SidecarContext context, SidecarSettings settings, std::string token, std::uint64_t generation)
        : context_(std::move(context)), settings_(std::move(settings)), token_(std::move(token)),
          generation_(generation), deadline_(std::chrono::steady_clock::now() + supervisor_end_wait),
          timer_(context_.loop) {}

    void wait() {
        // Stopped again meanwhile: whoever stopped serve decides what comes next.
        if (superseded(generation_)) return;
        if (sidecar_monitor_active.load() && std::chrono::steady_clock::now() < deadline_) {
            timer_.expires_after(supervisor_end_poll);
            timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->wait(); });
            return;
        }
        sidecar_restart_count.store(0);
        release_monitor_flag();
        start_sidecar_monitor(context_, settings_, std::move(token_));
    }

private:
    SidecarContext context_;
    SidecarSettings settings_;
    std::string token_;
    std::uint64_t generation_;
    std::chrono::steady_clock::time_point deadline_;
    boost::asio::steady_timer timer_;
};

}  // namespace

bool follow_saved_port(const SidecarContext& context, const SidecarSettings& settings) {
    if (!serve_port_changed(sidecar_stop_requested.load(), context.auth->snapshot().port, settings.ws_port))
        return false;
    // The running supervision ends as after a stop, without the stop flag:
    // serve mode stays wanted, and a second save right after this one is
    // still followed.
    const std::uint64_t generation = sidecar_generation.fetch_add(1) + 1;
    if (std::unique_ptr<common::Child> child = context.handle->take()) (void)child->kill();
    wake_sidecar_tasks();
    std::string token = new_auth_token();
    context.auth->replace(token, settings.ws_port);
    context.write(prefix, fmt::format("restarting on port {}", settings.ws_port));
    if (context.serve_port_moved) context.serve_port_moved(settings.ws_port);
    auto change = std::make_shared<PortChange>(context, settings, std::move(token), generation);
    boost::asio::post(context.loop, [change] { change->wait(); });
    return true;
}

std::string termination_status_text(std::optional<int> code, std::optional<int> signal) {
    auto show = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
    return fmt::format("exit code {}, signal {}", show(code), show(signal));
}

Result<nlohmann::json> get_sidecar_auth(const SidecarContext& context) {
    SidecarAuth::Snapshot s = context.auth->snapshot();
    // The page gets the token only once the serve that holds it has proved
    // itself; until then it waits (for sidecar-ready, or its next attempt).
    nlohmann::json reply{{"port", s.port}, {"token", s.proven ? s.token : std::string()}};
    if (!s.stopped.empty()) reply["stopped"] = s.stopped;
    return reply;
}

namespace {

constexpr auto proof_interval = std::chrono::milliseconds(200);
constexpr auto proof_timeout = std::chrono::milliseconds(2000);

// Asks a new serve to prove itself, on the service loop's timer, each try on
// the task runner, until it has or `current` no longer holds.
class ServeProver : public std::enable_shared_from_this<ServeProver> {
public:
    ServeProver(SidecarContext context, std::string token, std::uint16_t port, std::function<bool()> current)
        : context_(std::move(context)), token_(std::move(token)), port_(port), current_(std::move(current)),
          timer_(context_.loop) {}

    void attempt() {
        if (!current_()) return;
        context_.run_task([self = shared_from_this()] {
            ServeProof found =
                self->current_() ? prove_serve(self->port_, self->token_, proof_timeout) : ServeProof::nobody;
            boost::asio::post(self->context_.loop, [self, found] { self->answered(found); });
        });
    }

private:
    void emit(std::string_view name, const nlohmann::json& payload) const {
        if (!context_.emit) return;
        try {
            context_.emit(std::string(name), payload);
        } catch (...) {
        }
    }

    void answered(ServeProof found) {
        if (!current_()) return;
        if (found == ServeProof::proven) {
            if (!context_.auth->mark_proven(token_, port_)) return;
            if (told_refused_) context_.write(prefix, fmt::format("serve on port {} proved itself", port_));
            emit(sidecar_ready_event, nlohmann::json{{"port", port_}});
            return;
        }
        if (found == ServeProof::refused && !told_refused_) {
            told_refused_ = true;
            const std::string reason = not_our_serve_text(port_);
            context_.write(prefix, reason + "; its token is kept from it");
            emit(sidecar_unproven_event, nlohmann::json{{"reason", reason}, {"port", port_}});
        }
        timer_.expires_after(proof_interval);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->attempt(); });
    }

    SidecarContext context_;
    std::string token_;
    std::uint16_t port_;
    std::function<bool()> current_;
    boost::asio::steady_timer timer_;
    bool told_refused_ = false;
};

}  // namespace

void prove_new_serve(const SidecarContext& context, std::string token, std::uint16_t port,
                     std::function<bool()> current) {
    auto prover = std::make_shared<ServeProver>(context, std::move(token), port, std::move(current));
    boost::asio::post(context.loop, [prover] { prover->attempt(); });
}

void register_sidecar(registry::CommandRegistry& registry, std::shared_ptr<const SidecarContext> context) {
    registry.add("get_sidecar_auth", {}, [context] { return get_sidecar_auth(*context); });
}

}  // namespace corvid::supervisor
