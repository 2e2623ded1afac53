#pragma once

// How the main window lives in the tray: the tray's click and menu
// handlers, the show/hide toggle, hiding instead of minimising or closing
// when the settings ask for it, and a second launch bringing the window
// forward. The handlers work over WindowOps, so they need no display.

#include <functional>
#include <string_view>

#include "platform/shell_events.h"

namespace corvid::lib {

// The main window, as the handlers see it. Queries that fail answer false;
// the results of the actions are ignored.
class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual bool is_visible() = 0;
    virtual bool is_minimised() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimise() = 0;
    virtual void focus() = 0;
};

// The two flags the window handlers read, from the settings file afresh on
// each event they act on (defaults when the file is missing or bad).
struct TrayFlags {
    bool minimize_to_tray = false;
    bool close_to_tray = false;
};
using TrayFlagsLoader = std::function<TrayFlags()>;

enum class TrayClick { LeftUp, LeftDown, LeftDouble, Right, Middle, Enter, Move, Leave };

// The main window, or null when there is none (then nothing happens).
using MainWindow = std::function<WindowOps*()>;

void toggle_main_window(const MainWindow& main_window);
void on_tray_icon_event(const MainWindow& main_window, TrayClick click);

// `toggle` toggles the window; `quit` asks the program to exit with code 0.
void on_tray_menu_event(const MainWindow& main_window, std::string_view item_id,
                        const std::function<void(int exit_code)>& request_exit);

// True when the close must be prevented.
bool on_window_event(WindowOps& window, platform::gui::WindowEvent event, const TrayFlagsLoader& load_flags);

void on_second_instance(const MainWindow& main_window);

}  // namespace corvid::lib
