#pragma once

// The program's managed state and the command rows that stand on it: one
// value of each for the life of the program, built before the event loop
// runs and shared by set-up, the commands and the exit clean-up.

#include <filesystem>
#include <functional>
#include <memory>

#include "commands/forwarding.h"
#include "commands/settings.h"
#include "http_intercept/intercepts.h"
#include "lib/dispatch.h"
#include "lib/setup.h"
#include "platform/file_dialogs.h"
#include "proxy_control/proxy_control.h"
#include "registry/ipc.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/supervisor.h"
#include "updater/updater.h"

namespace corvid::lib {

struct AppState {
    // The registered default; every reader loads config.json afresh.
    commands::Settings settings = commands::default_settings();
    supervisor::SidecarContext sidecar;
    proxy_control::ProxyState proxy;
    http_intercept::HttpInterceptState intercepts;
    // How an update hands over to the new version's program: the desktop's
    // (main.cpp); it ends the process, or answers why the program could not
    // be started. Unset, an update stops before anything is stopped.
    std::function<Result<void>(const std::filesystem::path& program)> update_hand_over;
};

// What the intercepts use of the state: its sidecar context, the settings
// afresh and the exit clean-up's process-tree kill.
http_intercept::InterceptServices intercept_services(const AppState& state);

// The state, its sidecar context wired to the shared run time, standard
// error and the given event emitter.
std::shared_ptr<AppState> make_app_state(EventEmitter emit);

// What the sidecar's services read of the settings: config.json afresh,
// defaults on any error.
supervisor::SidecarSettings sidecar_settings_of(const commands::Settings& settings);
supervisor::SidecarSettings load_sidecar_settings();

// Every module's rows over the state. The dialogs, the URL opener and the
// restart are the desktop's (tests hand in their own); with no restart,
// restart_app answers "restart_app is not available in this build".
void register_app_commands(registry::CommandRegistry& registry, const std::shared_ptr<AppState>& state,
                           std::shared_ptr<platform::FileDialogs> dialogs, commands::UrlOpener open_url,
                           std::function<void()> restart);

// The dispatcher's table of those rows, or the text of how the rows and
// the dispatcher's list of names differ.
Result<CommandBodies> app_bodies(const std::shared_ptr<AppState>& state, std::shared_ptr<platform::FileDialogs> dialogs,
                                 commands::UrlOpener open_url, std::function<void()> restart);

// What download_and_install_update does around the updater: the exit
// clean-up before the switch; after a failed switch, serve mode again and
// the HTTP intercepts re-applied.
updater::InstallHooks install_hooks(const std::shared_ptr<AppState>& state);

// The set-up steps that do not involve the window: everything but the
// tray, which the shell hands in.
SetupSteps<commands::Settings> setup_steps(const std::shared_ptr<AppState>& state);

}  // namespace corvid::lib
