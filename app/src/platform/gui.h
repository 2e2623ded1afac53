#pragma once

// The desktop shell on Linux: a GTK window holding one WebKitGTK view that
// shows the page from a custom scheme, with a promise-based message channel
// to the program. This header names no GTK or WebKit type; only gui.cpp
// includes them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/event_loop.h"
#include "platform/shell_events.h"

namespace corvid::platform::gui {

struct SchemeResponse {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct DialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
};

// What became of a download the page started.
struct DownloadOutcome {
    bool ok = false;
    std::string name;   // the file's name as saved, or as suggested on failure
    std::string path;   // where it was saved
    std::string error;  // why it was not
};

struct ShellOptions {
    // The automation session's name for the program (WebDriver's browserName).
    std::string app_name;
    int version_major = 0, version_minor = 0, version_patch = 0;

    std::string window_label;
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool resizable = true;
    int icon_width = 0, icon_height = 0;
    std::span<const unsigned char> icon_rgba;  // empty: no icon

    // Requests for scheme://host/… are answered by `serve` (any other host
    // is refused); nullopt answers "not found".
    std::string scheme;
    std::string scheme_host;
    std::function<std::optional<SchemeResponse>(const std::string& path)> serve;

    std::string start_uri;
    // Run at the start of every document of the top frame.
    std::string document_start_script;
    // window.webkit.messageHandlers.<name>.postMessage(text) → Promise.
    std::string message_handler;
    // One message from the page: its text, the view's current URI, the
    // window's label, and `send`, which answers the page's promise with a
    // text; `send` may be called from any thread, once.
    std::function<void(std::string text, std::string page_uri, std::string window_label,
                       std::function<void(std::string)> send)>
        on_message;
    // Whether the view may navigate to `uri`; a refused navigation is dropped.
    std::function<bool(const std::string& uri)> allow_navigation;
    // Whether a link the page follows to `uri` (one it may not navigate to)
    // is a file of its own to save: it becomes a download into the user's
    // downloads folder, and `on_download` hears how it ended (loop thread).
    std::function<bool(const std::string& uri)> allow_download;
    std::function<void(const DownloadOutcome&)> on_download;
    // A new document has been committed in the view.
    std::function<void()> on_document_committed;

    bool automation = false;
    bool developer_extras = false;

    // After the window exists, on the loop thread: the set-up hook. An error
    // stops the program with "Failed to setup app: {}".
    std::function<Result<void>()> on_ready;
    // Window events; for CloseRequested, returning true keeps the window.
    std::function<bool(WindowEvent)> on_window_event;
    std::function<void(RunEvent)> on_run_event;
};

// The event loop over GLib's main context of the main thread.
std::shared_ptr<EventLoop> main_loop();

// Initialises GTK, creates the window when the loop is ready, and runs the
// loop. Never returns: the process ends with the loop (exit code 0).
[[noreturn]] void run(ShellOptions options);

// Operations on the main window (loop thread only; nothing when there is no
// window).
void run_script(const std::string& script);
void open_dialog(const DialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done);
// Reloads the page (a new document, so a new security policy); the page's
// local storage stays.
void reload();

// The main window's state and the operations on it (loop thread only;
// queries answer false and actions do nothing when there is no window).
bool window_visible();
bool window_minimised();
void window_show();
void window_hide();
void window_unminimise();
void window_focus();

// Asks the loop to end; the run events follow and the process ends with
// `code`. SIGTERM, SIGINT and SIGHUP ask the same with code 0.
void request_exit(int code);

// Hides the window, starts the program's executable again with the same
// arguments and ends this process with exit code 0, without the run events.
[[noreturn]] void restart_process();

// The same for another program (a new version's, through R/current): it
// starts detached in a session of its own with this process's arguments,
// and this process ends with 0. A program that cannot be started is
// answered instead, the window shown again.
Result<void> restart_process_as(const std::filesystem::path& program);

}  // namespace corvid::platform::gui
