#pragma once

// The program's one GTK file chooser, behind both the page's dialog
// service (gui::open_dialog) and the commands' FileDialogs. GTK types: for
// the platform's own sources only.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_dialogs.h"

namespace corvid::platform {

struct FileChooserRequest {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = nullptr;  // none: a dialog of its own
    std::string title;            // empty: GTK's own
    bool multiple = false;
    std::string folder;     // the folder shown first; empty: GTK's choice
    std::string file_name;  // save: the name proposed
    std::optional<FileFilter> filter;
};

// The downloads folder of downloads_folder (platform/downloads.h) for this
// desktop's user: where the page's downloads go and save dialogs open.
std::filesystem::path user_downloads_folder();

// UI thread only. Shows the chooser, modal, and calls `done` once with the
// user's response and the chooser (valid during the call only).
void show_file_chooser(const FileChooserRequest& request,
                       std::function<void(gint response, GtkFileChooser* chooser)> done);

}  // namespace corvid::platform
