#pragma once

// Starting the program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/Corvid.desktop (else ~/.config/autostart/),
// that starts the program's own executable with no arguments.

#include <filesystem>

#include "common/result.h"

namespace corvid::platform {

Result<std::filesystem::path> autostart_entry_path();

// The entry's text for an executable. Fails for a path that a desktop entry
// cannot carry (a line break in it).
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry (again, when it is there already) for the running
// executable: in an installation that updates itself, the install root's
// R/current/corvid, so that it starts whichever version is current.
Result<void> enable_autostart();
// The same for the given executable (a real path).
Result<void> enable_autostart_for(const std::filesystem::path& executable);
// Removes the entry; no entry is no error.
Result<void> disable_autostart();
bool autostart_enabled();

}  // namespace corvid::platform
