// The composition root: plugs the program's modules into the shell.

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "commands/settings.h"
#include "common/diagnostics.h"
#include "common/paths.h"
#include "http_intercept/intercepts.h"
#include "lib/app.h"
#include "lib/exit_cleanup.h"
#include "lib/setup.h"
#include "lib/window_behaviour.h"
#include "platform/file_dialogs_gtk.h"
#include "platform/gui.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/url_opener.h"
#include "sidecar/sidecar_command.h"

namespace {

using namespace corvid;
namespace gui = platform::gui;

// The main window as the tray and window handlers see it.
class MainWindowOps final : public lib::WindowOps {
public:
    bool is_visible() override { return gui::window_visible(); }
    bool is_minimised() override { return gui::window_minimised(); }
    void show() override { gui::window_show(); }
    void hide() override { gui::window_hide(); }
    void unminimise() override { gui::window_unminimise(); }
    void focus() override { gui::window_focus(); }
};

MainWindowOps window_ops;
std::unique_ptr<platform::SingleInstance> instance;
std::unique_ptr<platform::Tray> tray;

lib::WindowOps* main_window() { return &window_ops; }

lib::TrayFlags tray_flags() {
    auto s = commands::settings_or_default(commands::load_settings());
    return {s.minimize_to_tray, s.close_to_tray};
}

// A second launch with our application data folder hands over to the
// running instance and ends here, before any window or set-up.
void claim_instance(int argc, char** argv) {
    auto dir = common::app_data_dir();
    if (!dir) return;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto claim = platform::claim_single_instance(*dir, args);
    if (!claim) {
        common::log_line("single instance: ", claim.error());
        return;
    }
    if (!claim->primary) std::exit(0);
    instance = std::move(claim->primary);
}

[[noreturn]] void restart_app(lib::AppHandle& app) {
    supervisor::stop_sidecar(*app.app_state->sidecar.handle);
    // The intercept proxies go on holding their ports; the next run takes
    // them over.
    const auto proxies = http_intercept::running_proxy_pids(app.app_state->intercepts);
    lib::kill_leftover_sidecars(proxies);
    tray.reset();
    // The new process must find the folder free, or it would take itself
    // for a second launch and end.
    if (instance) instance->release();
    gui::restart_process();
}

// Second launches hand over to this instance's window.
void serve_second_launches() {
    if (!instance) return;
    instance->serve(
        [](std::vector<std::string>) { gui::main_loop()->post([] { lib::on_second_instance(main_window); }); });
}

// An update's hand-over, from the command's worker, on the loop thread: the
// single-instance folder freed (or the new program would take itself for a
// second launch), then the new version's program started. Returns only when
// it could not be started; this instance then claims the folder again and
// keeps its tray.
Result<void> hand_over_update(const std::filesystem::path& program) {
    auto answer = std::make_shared<std::promise<Result<void>>>();
    auto future = answer->get_future();
    gui::main_loop()->post([answer, program] {
        const bool held = instance != nullptr;
        if (instance) instance->release();
        auto started = gui::restart_process_as(program);
        if (held) {
            instance.reset();
            auto dir = common::app_data_dir();
            auto claim =
                dir ? platform::claim_single_instance(*dir, {}) : Result<platform::InstanceClaim>(make_error(""));
            if (claim && claim->primary) {
                instance = std::move(claim->primary);
                serve_second_launches();
            }
        }
        answer->set_value(std::move(started));
    });
    return future.get();
}

}  // namespace

int main(int argc, char** argv) {
    claim_instance(argc, argv);

    lib::AppHooks hooks;
    hooks.setup = [](lib::AppHandle& app) -> Result<void> {
        serve_second_launches();
        app.app_state->update_hand_over = [](const std::filesystem::path& program) {
            return hand_over_update(program);
        };
        auto steps = lib::setup_steps(app.app_state);
        steps.has_window_icon = !app.context->window_icon.rgba.empty();
        steps.build_tray = [&app]() -> Result<void> {
            platform::TrayConfig config;
            config.id = "main-tray";
            config.tooltip = "Corvid";
            config.icon_width = app.context->window_icon.width;
            config.icon_height = app.context->window_icon.height;
            config.icon_rgba.assign(app.context->window_icon.rgba.begin(), app.context->window_icon.rgba.end());
            config.menu = {{"toggle", "Show / Hide"}, {"quit", "Exit Corvid"}};
            config.on_left_click = [] { lib::on_tray_icon_event(main_window, lib::TrayClick::LeftUp); };
            config.on_menu_item = [](const std::string& id) {
                lib::on_tray_menu_event(main_window, id, [](int code) { gui::request_exit(code); });
            };
            std::string error;
            tray = platform::create_tray(std::move(config), &error);
            if (!tray) return make_error(error);
            return {};
        };
        return lib::setup_app(steps);
    };
    hooks.on_window_event = [](lib::AppHandle&, gui::WindowEvent event) {
        return lib::on_window_event(window_ops, event, tray_flags);
    };
    hooks.on_run_event = [](lib::AppHandle& app, gui::RunEvent event) {
        if (event != gui::RunEvent::Exit) return;
        auto state = app.app_state;
        lib::run_exit_cleanup([state] { lib::kill_sidecar_processes(*state->sidecar.handle); }, state->intercepts);
        tray.reset();
    };
    hooks.make_command_handler = [](lib::AppHandle& app) -> CommandHandler {
        std::shared_ptr<platform::FileDialogs> dialogs = platform::make_gtk_file_dialogs();
        auto bodies =
            lib::app_bodies(app.app_state, dialogs, platform::open_uri_with_default_app, [&app] { restart_app(app); });
        if (!bodies) {
            common::log_line(bodies.error());
            std::abort();
        }
        return lib::make_command_handler(std::make_shared<const lib::CommandBodies>(std::move(*bodies)), *app.loop);
    };
    hooks.aggregator_url = []() -> std::optional<std::string> {
        auto s = commands::load_settings();
        if (!s) return std::nullopt;
        return s->aggregator_url;
    };
    lib::run_app(std::move(hooks));
}
