#pragma once

// The native open and save dialogs as the commands see them. The desktop
// implementation shows them on the UI thread and answers from there; no
// thread waits for the user. Tests put in their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvid::platform {

// One filter of a file dialog: its name and the extensions it shows
// (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// The outcome of a dialog: the chosen path; none when it was closed without
// a choice; an error text ("dialog error", "not a local file path") when it
// gave no usable outcome.
using DialogChoice = Result<std::optional<std::filesystem::path>>;

inline constexpr const char* dialog_error_text = "dialog error";
inline constexpr const char* not_local_path_text = "not a local file path";

// Called once with the outcome, on whichever thread the dialog ran on.
using DialogAnswer = std::function<void(DialogChoice)>;

// Callable from any thread; each call returns at once.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // One existing file. No title and no starting folder.
    virtual void open_file(const FileFilter& filter, DialogAnswer done) = 0;
    // A file to write, with `file_name` proposed; replacing an existing file
    // is confirmed by the user in the dialog.
    virtual void save_file(const std::string& file_name, const FileFilter& filter, DialogAnswer done) = 0;
};

}  // namespace corvid::platform
