#pragma once

// Start-up: assembles the application (the shell's services, the hooks, the
// managed values), builds the built-in configuration on a thread of its own
// and runs the window's event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/bridge.h"
#include "platform/event_loop.h"
#include "platform/shell_events.h"
#include "registry/ipc.h"

namespace corvid::lib {

// The running application as hooks and commands see it.
struct AppHandle {
    std::shared_ptr<AppState> app_state;
    std::shared_ptr<platform::EventLoop> loop;
    EventEmitter emit;
    const AppContext* context = nullptr;
    // Reloads the page; a new document gets the policy built afresh (after
    // a change of the team aggregator's address, for example). The page's
    // local storage stays.
    std::function<void()> reload_page;
};

// What the composition root plugs in.
struct AppHooks {
    // Run once on the loop thread after the window exists.
    std::function<Result<void>(AppHandle&)> setup;
    // For every window event; true on CloseRequested keeps the window.
    std::function<bool(AppHandle&, platform::gui::WindowEvent)> on_window_event;
    std::function<void(AppHandle&, platform::gui::RunEvent)> on_run_event;
    // Called with the application handle once it exists; returns the
    // dispatcher for the program's own commands.
    std::function<CommandHandler(AppHandle&)> make_command_handler;
    // The team aggregator's address from the settings file, read each time a
    // document is served; nullopt when there is none.
    std::function<std::optional<std::string>()> aggregator_url;
};

// The assembled, not yet running, application.
struct AppAssembly {
    std::vector<std::string> registrations;  // in order, for tests and diagnostics
    std::shared_ptr<AppState> app_state;
    AppHooks hooks;
};

// Registers services, handlers and managed values in their order; a failed
// registration is fatal (message on standard error, exit code 101).
AppAssembly assemble_app(AppHooks hooks);

// Runs `build` on a thread with an 8 MiB stack and hands its result back.
// A failure (an exception) ends the process: one line on standard error and
// exit code 101.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

// The program's entry: never returns.
[[noreturn]] void run_app(AppHooks hooks);

}  // namespace corvid::lib
