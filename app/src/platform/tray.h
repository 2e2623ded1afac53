#pragma once

// A tray icon of our own over D-Bus: a StatusNotifierItem whose left click
// (Activate) is ours, with its menu exported as com.canonical.dbusmenu.
// Without a session bus or a tray host the program runs on without a
// visible tray; when a host appears later the icon registers with it.
//
// GLib: everything here runs on the thread of the default main context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvid::platform {

struct TrayMenuItem {
    std::string id;     // what the menu handler receives, e.g. "toggle"
    std::string label;  // what the user sees, e.g. "Show / Hide"
};

struct TrayConfig {
    std::string id;       // "main-tray"
    std::string tooltip;  // "Corvid"
    // The icon as RGBA bytes, row by row.
    int icon_width = 0, icon_height = 0;
    std::vector<std::uint8_t> icon_rgba;
    std::vector<TrayMenuItem> menu;
    std::function<void()> on_left_click;
    std::function<void(const std::string& item_id)> on_menu_item;
};

class Tray {
public:
    virtual ~Tray() = default;
    // The D-Bus name the icon is exported under (empty without a bus).
    virtual std::string bus_name() const = 0;
};

// Never fails for want of a bus or a host; an error only for a config that
// cannot make an icon.
std::unique_ptr<Tray> create_tray(TrayConfig config, std::string* error);

// ARGB32 in network byte order, as StatusNotifierItem's IconPixmap wants it.
std::vector<std::uint8_t> rgba_to_argb32_network(const std::vector<std::uint8_t>& rgba);

}  // namespace corvid::platform
