#pragma once

#include <memory>

#include "platform/file_dialogs.h"

namespace corvid::platform {

// GTK's native file chooser, shown on the thread that runs the default main
// context (the UI thread), which also calls the answer.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace corvid::platform
