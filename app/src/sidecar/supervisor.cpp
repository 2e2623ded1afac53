#include "sidecar/supervisor.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "sidecar/sidecar_api.h"
#include "sidecar/token.h"

namespace corvid::sidecar {
namespace {

constexpr std::string_view prefix = "sidecar: ";

// Sleeping rotations wait here, so a stop reaches them at once.
std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;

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

void rotate_token_task(SidecarContext context, std::string mine, std::uint64_t generation) {
    for (;;) {
        {
            std::unique_lock lock(g_wake_mutex);
            g_wake_cv.wait_for(lock, context.timings.rotation_period, [&] {
                return superseded(generation) || !sidecar_monitor_active.load();
            });
        }
        if (superseded(generation) || !sidecar_monitor_active.load()) return;

        std::string next = new_auth_token();
        SidecarAuth::Snapshot current = context.auth->snapshot();
        // A later start stored a token of its own; its supervisor rotates it.
        if (current.token != mine) return;

        platform::HttpRequest request =
            platform::json_post(sidecar_url(current.port, sidecar_protocol::route::rotate_token), nlohmann::json{{"token", next}}.dump(),
                                context.timings.rotation_timeout);
        with_auth_header(request, mine);
        platform::HttpResult reply = platform::http_send(request);
        if (reply.success()) {
            // Stored only over the token it replaces: a newer one stays.
            if (!context.auth->replace_token_if(mine, next)) return;
            mine = std::move(next);
            context.write(prefix, "auth token rotated");
        } else {
            context.write(prefix, "token rotation failed, keeping current token");
        }
    }
}

void supervise_sidecar(Supervision s) {
    const SidecarContext& ctx = s.context;
    ctx.run_task([context = s.context, token = s.token, generation = s.generation] {
        rotate_token_task(context, token, generation);
    });

    const std::uint32_t limit = ctx.timings.max_restarts;
    for (;;) {
        if (superseded(s.generation)) break;

        auto command = sidecar_command();
        if (!command) {
            ctx.write(prefix, fmt::format("failed to spawn: {}", command.error()));
            break;
        }
        command->args = serve_arguments(s.ws_port, s.db_path);
        if (!non_empty(s.db_path)) {
            // The default database lies in the application data folder,
            // which may not exist yet on a first start.
            if (auto dir = platform::app_data_dir()) (void)platform::create_private_dirs(*dir);
        }
        command->env = {{std::string(sidecar_protocol::auth_token_env), ctx.auth->snapshot().token},
                        {std::string(sidecar_protocol::parent_pid_env), std::to_string(::getpid())}};

        auto spawned = platform::spawn(*command);
        if (!spawned) {
            ctx.write(prefix, fmt::format("failed to spawn: {}", spawned.error()));
            break;
        }
        const pid_t pid = spawned->child->pid();
        std::shared_ptr<platform::EventChannel> events = spawned->events;
        ctx.handle->put(std::move(spawned->child));
        // A stop between the spawn and the store found no child to kill.
        if (superseded(s.generation)) {
            if (auto child = ctx.handle->take_if(pid)) (void)child->kill();
        }
        const auto started = ctx.now();

        std::optional<platform::ProcessEvent> terminated;
        while (auto event = events->recv()) {
            if (event->kind == platform::ProcessEvent::Kind::Stderr) {
                ctx.write(prefix, platform::utf8_lossy(event->text));
            } else if (event->kind == platform::ProcessEvent::Kind::Terminated) {
                terminated = std::move(event);
                break;
            }
        }
        if (!terminated) break;

        if (superseded(s.generation)) break;
        if (ctx.now() - started > ctx.timings.restart_threshold) sidecar_restart_count.store(0);
        const std::uint32_t previous = sidecar_restart_count.fetch_add(1);
        if (previous >= limit) {
            const std::string status = termination_status_text(terminated->code, terminated->signal);
            ctx.write(prefix, fmt::format("max restarts ({}) reached, last status: {}", limit, status));
            if (ctx.emit) {
                try {
                    ctx.emit(sidecar_dead_event,
                             nlohmann::json{{"reason", fmt::format("max restarts ({}) reached", limit)},
                                            {"status", status}});
                } catch (...) {
                }
            }
            break;
        }
        ctx.write(prefix, fmt::format("terminated (restart {}/{})", previous + 1, limit));
    }
    end_supervision(s.id);
}

}  // namespace

void wake_sidecar_tasks() {
    { std::lock_guard lock(g_wake_mutex); }
    g_wake_cv.notify_all();
}

void SidecarContext::write(std::string_view p, std::string_view message) const {
    if (log)
        log(p, message);
    else
        platform::log_line(p, message);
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
    context.run_task([s = std::move(s)]() mutable { supervise_sidecar(std::move(s)); });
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

std::string termination_status_text(std::optional<int> code, std::optional<int> signal) {
    auto show = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
    return fmt::format("exit code {}, signal {}", show(code), show(signal));
}

Result<nlohmann::json> get_sidecar_auth(const SidecarContext& context) {
    SidecarAuth::Snapshot s = context.auth->snapshot();
    return nlohmann::json{{"port", s.port}, {"token", s.token}};
}

}  // namespace corvid::sidecar
