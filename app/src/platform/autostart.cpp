/*
 * Writes, checks and removes a desktop-entry file in the XDG autostart folder so the program
 * starts at login. autostart_entry_path chooses the file from the environment, and
 * autostart_entry_text builds its contents, quoting the executable with exec_argument.
 * enable_autostart_for joins the two: it makes the folder and writes the file atomically.
 * enable_autostart first finds the running executable through /proc/self/exe.
 */
#include "platform/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/install_layout.h"
#include "common/paths.h"

namespace corvid::platform {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: quoted, with the characters that are
// special inside quotes escaped, then escaped once more as a desktop-entry
// string value; a literal '%' is doubled.
std::string exec_argument(const std::string& arg) {
    // For /opt/$HOME/100%/x, the first pass gives "/opt/\$HOME/100%%/x"; the second doubles the
    // backslash, giving "/opt/\\$HOME/100%%/x".
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A '%' is doubled rather than backslash-escaped, since '%' starts a field code in an Exec
        // line.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

}  // namespace

Result<fs::path> autostart_entry_path() {
    fs::path base;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME; a relative or unset HOME then
    // fails.
    if (auto config = common::get_env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
        base = *config;
    } else if (auto home = common::get_env("HOME"); home && fs::path(*home).is_absolute()) {
        base = fs::path(*home) / ".config";
    } else {
        return make_error("unknown path");
    }
    return base / "autostart" / "Corvid.desktop";
}

Result<std::string> autostart_entry_text(const fs::path& executable) {
    const std::string exe = executable.string();
    // A line break would end the Exec line and begin a new key, so such a path is refused rather
    // than escaped.
    if (exe.find_first_of("\n\r") != std::string::npos)
        return make_error("the executable's path cannot stand in an autostart entry");
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Corvid\n"
        "Comment=Start Corvid when you log in\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(exe));
}

Result<void> enable_autostart() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A failed read of the link is reported with the OS error text.
    if (ec) return make_error(common::os_error_text(ec.value()));
    return enable_autostart_for(exe);
}

Result<void> enable_autostart_for(const fs::path& exe) {
    auto path = autostart_entry_path();
    if (!path) return make_error(path.error());
    // An installation that updates itself starts whichever version is current.
    auto text = autostart_entry_text(common::stable_path_of(exe));
    if (!text) return make_error(text.error());
    // The autostart folder may not exist yet, for instance in a fresh profile.
    if (auto made = common::create_private_dirs(path->parent_path()); !made) return made;
    return common::atomic_write(*path, *text);
}

Result<void> disable_autostart() {
    auto path = autostart_entry_path();
    if (!path) return make_error(path.error());
    // ENOENT counts as success, so disabling with no entry, or twice, is not an error.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return make_error(common::os_error_text(errno));
    return {};
}

bool autostart_enabled() {
    auto path = autostart_entry_path();
    if (!path) return false;
    std::error_code ec;
    // Any error from the check reads as not enabled; the file's contents are never looked at.
    return fs::is_regular_file(*path, ec);
}

}  // namespace corvid::platform
