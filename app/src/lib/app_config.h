#pragma once

// The program's built-in description of itself: identity, the one window,
// the page's policy and origin, packaging and the updater's settings. Fixed
// at build time; nothing here is read at run time.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/semver.h"
#include "common/version.h"
#include "lib/page_files.h"
#include "lib/permissions.h"
#include "lib/update_feed.h"

namespace corvid::lib {

inline constexpr std::string_view product_name = "Corvid";
inline constexpr std::string_view app_version = program_version;
inline constexpr std::string_view package_name = "corvid";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view dev_url_text = "http://localhost:5173/";
// update_endpoint and update_pubkey: lib/update_feed.h.
// The custom scheme the page is served from; the page's origin is
// "corvid://localhost".
inline constexpr std::string_view page_scheme = "corvid";
inline constexpr std::string_view page_host = "localhost";

// SemVer, parse_semver and compare_semver: common/semver.h.

// The origin ("scheme://host[:port]") of an absolute http(s) or custom URL;
// nullopt when it has none.
std::optional<std::string> url_origin(std::string_view url);

struct WindowDefinition {
    std::string label;
    std::string title;
    std::string content;  // a path within the page files
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool fullscreen = false, maximized = false, always_on_top = false;
    bool drop_handler = true;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    std::string security_policy;
    std::string dev_url;
    std::string frontend_dir;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    nlohmann::json service_settings;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageDescription {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfiguration config;
    PackageDescription package;
    WindowIcon window_icon;
    const PermissionSet* permissions;
    const EmbeddedPage* page;
};

// Builds the record from the constants above; throws std::logic_error when
// a built-in text does not parse (it cannot with the values we ship).
AppContext build_app_context();

// The URI the window opens: the embedded page, or the dev server in a
// development build.
std::string start_uri(const AppConfiguration& config, bool dev_build);

// The page's own origin, which alone may call the program.
std::string app_origin(const AppConfiguration& config, bool dev_build);

}  // namespace corvid::lib
