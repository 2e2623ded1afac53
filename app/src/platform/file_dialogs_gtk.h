#pragma once

#include <memory>

#include "platform/file_dialogs.h"

namespace corvid::platform {

// GTK's native file chooser, shown on the thread that runs the default main
// context (the UI thread). A call from any other thread waits there for the
// user's choice; a call on the UI thread runs the dialog modally.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace corvid::platform
