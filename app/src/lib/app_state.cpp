/*
 * Wires the shared AppState to the rest of the program. It fills the sidecar context's callbacks,
 * turns saved settings into sidecar settings, and builds the install hooks, command registrations
 * and set-up steps that work on the state. Sub-objects (sidecar, proxy, intercepts) are passed on
 * as aliasing shared_ptrs, so every holder keeps the whole AppState alive. serve_port_moved is
 * stored inside the state itself, so it captures only a weak_ptr.
 */
#include "lib/app_state.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "aggregator_setup/aggregator_commands.h"
#include "commands/trace_files.h"
#include "common/diagnostics.h"
#include "common/serve_locator.h"
#include "intercept/recent_traces.h"
#include "lib/app_config.h"
#include "lib/exit_cleanup.h"
#include "lib/run_time.h"
#include "mcp_client/one_shot.h"
#include "platform/autostart.h"
#include "sidecar/token.h"
#include "updater/linux_updater.h"
#include "updater/updater.h"

namespace corvid::lib {

std::shared_ptr<AppState> make_app_state(EventEmitter emit) {
    auto state = std::make_shared<AppState>();
    // Here emit is whatever the caller passes; assemble_app passes an empty one, and make_bridge
    // sets sidecar.emit later, once the bridge exists.
    state->sidecar.emit = std::move(emit);
    state->sidecar.log = [](std::string_view prefix, std::string_view message) { common::log_line(prefix, message); };
    state->sidecar.spawn_task = [](std::function<void()> task) { spawn_task(std::move(task)); };
    state->sidecar.loop = service_loop().get_executor();
    state->sidecar.capture_secret = supervisor::new_capture_secret();
    // The back end's own intercepts follow serve to a new port at once.
    state->sidecar.serve_port_moved = [weak = std::weak_ptr<AppState>(state)](std::uint16_t port) {
        if (auto s = weak.lock()) http_intercept::follow_serve_port(s->intercepts, port);
    };
    // The relays that AI clients start, and intercepts an earlier run left,
    // find serve where this file says.
    if (auto file = common::serve_port_file()) {
        state->sidecar.serve_started = [file = *file](std::uint16_t port) {
            // A failed write is only logged; the callback returns normally.
            if (auto written = common::write_serve_port(file, port); !written)
                common::log_line("sidecar: ", fmt::format("cannot write {}: {}", file.string(), written.error()));
        };
    }
    return state;
}

supervisor::SidecarSettings sidecar_settings_of(const commands::Settings& s) {
    // Only these four settings reach the sidecar, in the member order of SidecarSettings.
    return {s.ws_port, s.db_path, s.aggregator_url, s.aggregator_api_key};
}

supervisor::SidecarSettings load_sidecar_settings() {
    // Each call reads the settings again, so a service holding this function sees later saves.
    return sidecar_settings_of(commands::settings_or_default(commands::load_settings()));
}

http_intercept::InterceptServices intercept_services(const AppState& state) {
    http_intercept::InterceptServices services;
    // services.sidecar is a copy of the context as it is when this function is called.
    services.sidecar = state.sidecar;
    services.load_settings = load_sidecar_settings;
    services.kill_process_tree = [](std::unique_ptr<common::Child> child) { kill_process_tree(std::move(child)); };
    return services;
}

namespace {

updater::UpdaterSource update_source(const std::shared_ptr<AppState>& state) {
    // With no feed address compiled in, the updater gets a source without a feed.
    if (update_endpoint.empty()) return updater::no_feed_source();
    const std::weak_ptr<AppState> weak = state;
    return updater::linux_updater_source(std::string(update_endpoint), std::string(update_pubkey),
                                         std::string(app_version),
                                         [weak](const std::filesystem::path& program) -> Result<void> {
                                             auto state = weak.lock();
                                             // Either the state is gone or no hand-over is
                                             // installed; both cases return an error instead of
                                             // starting the new program.
                                             if (!state || !state->update_hand_over)
                                                 return make_error("this build cannot start another program");
                                             // A start-with-OS entry made for an earlier version starts the
                                             // current one from now on.
                                             if (platform::autostart_enabled()) (void)platform::enable_autostart();
                                             return state->update_hand_over(program);
                                         });
}

}  // namespace

updater::InstallHooks install_hooks(const std::shared_ptr<AppState>& state) {
    updater::InstallHooks hooks;
    hooks.stop_for_install = [state] {
        // Runs the exit clean-up with killing the sidecar's processes as its extra step.
        run_exit_cleanup([state] { kill_sidecar_processes(*state->sidecar.handle); }, state->intercepts);
    };
    hooks.resume_after_failed_install = [state] {
        (void)proxy_control::stop_proxy(state->sidecar, state->proxy, load_sidecar_settings);
        // The clean-up before the hand-over closed the intercepts and put the
        // clients' configurations back: open them and apply them again.
        {
            // closing is reset under launch_mutex, before the restore begins, so the restore
            // starts with closing false.
            std::lock_guard lock(state->intercepts.launch_mutex);
            state->intercepts.closing = false;
        }
        // This passes a zero delay; the start-up restore in setup_steps passes no delay argument.
        http_intercept::restore_http_intercepts(
            intercept_services(*state), std::shared_ptr<http_intercept::HttpInterceptState>(state, &state->intercepts),
            std::chrono::milliseconds(0));
    };
    // A plain blocking sleep on the calling thread.
    hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return hooks;
}

void register_app_commands(registry::CommandRegistry& registry, const std::shared_ptr<AppState>& state,
                           std::shared_ptr<platform::FileDialogs> dialogs, commands::UrlOpener open_url,
                           std::function<void()> restart) {
    // Aliasing pointer: it points at state->sidecar but shares ownership of the whole AppState.
    const std::shared_ptr<const supervisor::SidecarContext> sidecar(state, &state->sidecar);
    const commands::SidecarApi api{state->sidecar.auth, {}};

    // A new port takes serve (and the page's feed) there at once.
    commands::register_settings(registry, [state](const commands::Settings& saved) {
        (void)supervisor::follow_saved_port(state->sidecar, sidecar_settings_of(saved));
    });
    // Without a restart function the name is still registered, marked unavailable.
    if (restart) {
        registry.add("restart_app", {}, [restart]() -> BodyResult {
            restart();
            // restart() runs synchronously, then the command answers with an empty result.
            return into_ipc_result({});
        });
    } else {
        registry.add_unavailable<>("restart_app", {});
    }
    aggregator_setup::register_aggregator_setup(registry);
    supervisor::register_sidecar(registry, sidecar);
    commands::register_forwarding(registry, api, std::move(open_url));
    commands::register_trace_files(registry, api, std::move(dialogs),
                                   [](std::function<void()> task) { spawn_task(std::move(task)); });
    // update_source is built here for the command and again in setup_steps for the watcher; both
    // reach the state only through a weak_ptr.
    updater::register_updater(registry, update_source(state), install_hooks(state));
    proxy_control::register_proxy_control(
        registry, sidecar, std::shared_ptr<proxy_control::ProxyState>(state, &state->proxy), load_sidecar_settings);
    mcp_client::register_mcp_client(registry);
    intercept::register_intercept(registry, load_sidecar_settings);
    http_intercept::register_http_intercept(
        registry, std::make_shared<const http_intercept::InterceptServices>(intercept_services(*state)),
        std::shared_ptr<http_intercept::HttpInterceptState>(state, &state->intercepts));
}

Result<CommandBodies> app_bodies(const std::shared_ptr<AppState>& state, std::shared_ptr<platform::FileDialogs> dialogs,
                                 commands::UrlOpener open_url, std::function<void()> restart) {
    registry::CommandRegistry registry;
    register_app_commands(registry, state, std::move(dialogs), std::move(open_url), std::move(restart));
    // Each call registers into a fresh registry; a failure in CommandBodies::from is returned as
    // the error.
    return CommandBodies::from(std::move(registry));
}

SetupSteps<commands::Settings> setup_steps(const std::shared_ptr<AppState>& state) {
    SetupSteps<commands::Settings> steps;
    steps.spawn_update_watcher = [state] {
        // The watcher's result is discarded. Its schedule runs on the service loop and hands work
        // to spawn_task.
        updater::WatchContext watch;
        watch.updater = update_source(state);
        watch.emit = state->sidecar.emit;
        watch.log = [](std::string_view line) { common::log_line(line); };
        (void)updater::start_update_watcher(
            update_endpoint, std::move(watch),
            updater::loop_schedule(service_loop().get_executor(),
                                   [](std::function<void()> task) { spawn_task(std::move(task)); }));
    };
    steps.load_settings = [] {
        SettingsAtSetup<commands::Settings> at;
        auto loaded = commands::load_settings_from_file();
        if (loaded) {
            at.settings = loaded->settings;
        } else {
            at.settings = commands::default_settings();
            // Only the failure path sets trustworthy; a loaded file leaves it at its default.
            at.trustworthy = false;
        }
        return at;
    };
    // There is no tray: the step succeeds without doing anything.
    steps.build_tray = []() -> Result<void> { return {}; };
    steps.start_with_os_enabled = []() -> std::optional<bool> { return platform::autostart_enabled(); };
    // The results of enabling and disabling are discarded.
    steps.set_start_with_os = [](bool on) {
        if (on)
            (void)platform::enable_autostart();
        else
            (void)platform::disable_autostart();
    };
    // The intercept proxies an earlier run left holding their ports (it
    // ended without its clean-up, or restarted) are kept for the restore to
    // take over: a client's file never points at a port that nobody holds.
    steps.kill_sidecar_processes = [state] {
        // adopt_running_proxies runs first, as an argument, and its result goes to the kill
        // together with the sidecar handle.
        kill_sidecar_processes(*state->sidecar.handle, http_intercept::adopt_running_proxies(state->intercepts));
    };
    steps.reset_supervisor = [] {
        // The supervisor's counters are namespace-level variables. Resetting them means a repeated
        // set-up starts with no restarts counted and no stop pending.
        supervisor::sidecar_restart_count = 0;
        supervisor::sidecar_stop_requested = false;
    };
    steps.new_auth_token = [] { return supervisor::new_auth_token(); };
    steps.store_sidecar_auth = [state](const std::string& token, std::uint16_t port) {
        // replace stores the token and the port in one call.
        state->sidecar.auth->replace(token, port);
    };
    steps.start_sidecar_monitor = [state](const commands::Settings& s, const std::string& token) {
        supervisor::start_sidecar_monitor(state->sidecar, sidecar_settings_of(s), token);
    };
    steps.spawn_intercept_restore = [state] {
        // No delay argument here, so restore_http_intercepts uses its own default, unlike the zero
        // delay after a failed install.
        http_intercept::restore_http_intercepts(
            intercept_services(*state), std::shared_ptr<http_intercept::HttpInterceptState>(state, &state->intercepts));
    };
    return steps;
}

}  // namespace corvid::lib
