// The composition root: plugs the program's modules into the shell.

#include "lib/app.h"

int main() {
    corvid::AppHooks hooks;
    // Set-up, the window and run events are filled by the tray and
    // lifecycle module; until then they do nothing.
    hooks.setup = [](corvid::AppHandle&) -> corvid::Result<void> { return {}; };
    hooks.on_window_event = [](corvid::AppHandle&, corvid::WindowEventKind) { return false; };
    hooks.on_run_event = [](corvid::AppHandle&, corvid::RunEventKind) {};
    // The command dispatcher plugs in here; until it does, every name of
    // ours is "not found".
    hooks.make_command_handler = [](corvid::AppHandle&) -> corvid::CommandHandler {
        return [](const std::string&, corvid::IpcPayload, std::shared_ptr<corvid::Responder>) { return false; };
    };
    // The settings module supplies the aggregator address; none until then.
    hooks.aggregator_url = [] { return std::optional<std::string>(); };
    corvid::run_app(std::move(hooks));
}
