/*
 * Turns tray clicks, tray menu items, window events and second launches into calls on WindowOps.
 * Each handler that acts on the main window fetches it through the MainWindow callable on every
 * call and does nothing when it returns null. The toggle hides a visible window and otherwise
 * restores, shows and focuses it. on_window_event reads the tray flags only when an event can use
 * them, and its result tells the caller whether to prevent a close.
 */
#include "lib/window_behaviour.h"

namespace corvid::lib {

void toggle_main_window(const MainWindow& main_window) {
    WindowOps* window = main_window();
    if (window == nullptr) return;
    if (window->is_visible()) {
        window->hide();
        return;
    }
    // A hidden window is restored before it is shown and focused; the tests check this exact
    // order.
    window->unminimise();
    window->show();
    window->focus();
}

void on_tray_icon_event(const MainWindow& main_window, TrayClick click) {
    // Only a left release toggles; a press, a double click and every other kind are ignored.
    if (click == TrayClick::LeftUp) toggle_main_window(main_window);
}

void on_tray_menu_event(const MainWindow& main_window, std::string_view item_id,
                        const std::function<void(int)>& request_exit) {
    // Ids are matched exactly and case-sensitively: "Toggle", an empty id or any other id does
    // nothing.
    if (item_id == "toggle")
        toggle_main_window(main_window);
    else if (item_id == "quit")
        request_exit(0);
}

bool on_window_event(WindowOps& window, platform::gui::WindowEvent event, const TrayFlagsLoader& load_flags) {
    using platform::gui::WindowEvent;
    switch (event) {
        case WindowEvent::Resized:
            // Only a minimise is worth a read of the settings file.
            if (!window.is_minimised()) return false;
            // The window is restored and then hidden, so it goes to the tray in its normal state
            // rather than minimised.
            if (load_flags().minimize_to_tray) {
                window.unminimise();
                window.hide();
            }
            return false;
        case WindowEvent::CloseRequested:
            // Returning true tells the caller to prevent the close, leaving the window only
            // hidden.
            if (load_flags().close_to_tray) {
                window.hide();
                return true;
            }
            return false;
        // Destroyed needs no settings read and never prevents anything.
        case WindowEvent::Destroyed: return false;
    }
    // Reached only by a value outside the enum's listed cases.
    return false;
}

// Unlike the toggle, this asks nothing about visibility and shows before restoring, then focuses.
void on_second_instance(const MainWindow& main_window) {
    WindowOps* window = main_window();
    if (window == nullptr) return;
    window->show();
    window->unminimise();
    window->focus();
}

}  // namespace corvid::lib
