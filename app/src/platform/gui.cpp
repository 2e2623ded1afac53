/*
 * Runs the desktop shell: one GTK window holding a WebKit view, with the GLib default main loop
 * serving as the program's EventLoop. run sets up GTK and the web context: the custom URI scheme,
 * the page's message handler with replies, download handling, and exit signals. It then queues
 * on_loop_ready, which builds the window and loads the start page. The set-up hook runs once,
 * after the first load finishes or after a deadline. Callbacks reach the options through the
 * file-wide Shell pointer, and the loop thread id decides where replies and releases happen.
 * Leaving gtk_main reports the exit events and ends the process with _exit.
 */
#include "platform/gui.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/diagnostics.h"
#include "common/paths.h"
#include "common/process.h"
#include "platform/downloads.h"
#include "platform/file_chooser_gtk.h"
#include "platform/rendering.h"

namespace corvid::platform::gui {

namespace {

namespace fs = std::filesystem;

// The process's one shell, made in run and never freed; every GTK and WebKit callback reads
// options and widgets through it. window and view are cleared when the window is destroyed, so the
// helpers below check them before use.
struct Shell {
    ShellOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
};

Shell* shell = nullptr;
// Set on the first main_loop call and again by run. is_loop_thread and ~PendingReply compare
// against it.
std::thread::id loop_thread;
// Set by request_exit and passed to end_process once gtk_main returns; 0 when nothing set it.
int exit_code = 0;
// Updated from the window's state events. window_unminimise clears it at once rather than waiting
// for the next event.
bool minimised = false;

// Flushes every C stdio stream, then leaves with _exit, which runs no static destructors or atexit
// handlers.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

class GlibLoop : public EventLoop {
public:
    // Each task becomes its own idle source on the default context at default priority, so it runs
    // from the loop after pending events of higher priority. The heap copy of the task is deleted
    // by the destroy notify, including when the source is destroyed without running.
    void post(std::function<void()> task) override {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, g_main_context_default());
        // The attached context keeps its own reference, so dropping ours leaves the context as the
        // only owner.
        g_source_unref(source);
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == loop_thread; }
};

// One reply to the page's promise, deliverable from any thread. It keeps the
// JavaScript context that WebKit gave the incoming message: the answer is
// made in that context, on the loop thread. Making and dropping a context of
// our own per reply creates and destroys a JavaScriptCore VM on the UI
// thread while WebKit's own VM is in use there, and the VM's teardown then
// frees memory WebKit still owns (libpas aborts with "Alloc bit not set").
// Both objects are released on the loop thread, wherever the last holder ends.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes its own reference on both objects, so they outlive the signal handler that supplied
    // them.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // The last shared_ptr may be dropped on any thread, for example inside a worker's send. Off
    // the loop thread, the references are handed to the default context to be released there; on
    // it, they are released at once.
    ~PendingReply() {
        struct Held {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto release = [](gpointer data) -> gboolean {
            auto* held = static_cast<Held*>(data);
            webkit_script_message_reply_unref(held->reply);
            g_object_unref(held->context);
            delete held;
            return G_SOURCE_REMOVE;
        };
        auto* held = new Held{reply, context};
        if (std::this_thread::get_id() == loop_thread)
            release(held);
        else
            g_main_context_invoke(g_main_context_default(), release, held);
    }
};

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    // Only the configured host is served. Any other host, or a URI that does not parse, gets "not
    // found".
    const bool our_host = parsed && g_strcmp0(g_uri_get_host(parsed), shell->options.scheme_host.c_str()) == 0;
    if (parsed) g_uri_unref(parsed);
    std::optional<SchemeResponse> r;
    // serve may also decline with nullopt, which likewise ends as "not found".
    if (our_host && shell->options.serve) r = shell->options.serve(webkit_uri_scheme_request_get_path(request));
    if (!r) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(r->body.size());
    // g_bytes_new copies the body, so the response does not depend on r once this function
    // returns.
    GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers from serve are appended in order, and a repeated name is kept as separate headers.
    for (auto& [name, value] : r->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    // Only string messages are accepted, and with no on_message handler every message is refused.
    // Returning TRUE marks the message as answered.
    if (!jsc_value_is_string(value) || !shell->options.on_message) {
        webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // The page's current URI goes along with the message; an empty text when the view has none.
    const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
    // Shared so that every copy of send keeps the reply and its context alive. When the last copy
    // goes, ~PendingReply releases both on the loop thread.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto send = [pending](std::string answer) {
        struct Delivery {
            std::shared_ptr<PendingReply> pending;
            std::string answer;
        };
        // Whichever thread calls send, the answer is built in the message's own context and
        // returned on the default context's thread. The Delivery is freed by the destroy notify.
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Delivery*>(data);
                JSCValue* v = jsc_value_new_string(d->pending->context, d->answer.c_str());
                webkit_script_message_reply_return_value(d->pending->reply, v);
                g_object_unref(v);
                return G_SOURCE_REMOVE;
            },
            new Delivery{pending, std::move(answer)}, [](gpointer data) { delete static_cast<Delivery*>(data); });
    };
    shell->options.on_message(std::move(message), uri ? uri : "", shell->options.window_label, std::move(send));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // New-window requests are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as responses, are left to WebKit's default by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // With no allow_navigation hook, every navigation goes ahead. A refused navigation becomes a
    // download only when it is a link click and allow_download accepts the URI. Any other refused
    // navigation is logged and ignored.
    if (shell->options.allow_navigation && !shell->options.allow_navigation(uri ? uri : "")) {
        // The page saves a file it made by following a link to it (a blob:
        // or data: URL of its own): that is a download, never a navigation.
        if (webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            shell->options.allow_download && shell->options.allow_download(uri ? uri : "")) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        common::log_line("shell: refused navigation to ", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// One download under way: where its bytes go until it is complete, and the
// folder and name it will have.
struct Download {
    fs::path folder;
    std::string name;
    fs::path temp;
    // The first failure reason; empty while the download is going well.
    std::string error;
};

void report_download(const DownloadOutcome& outcome) {
    if (!outcome.ok) common::log_line("shell: download failed: ", outcome.name + ": " + outcome.error);
    if (shell->options.on_download) shell->options.on_download(outcome);
}

gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* d = static_cast<Download*>(data);
    // The page's suggestion made into a plain name. A null suggestion ends as "download".
    d->name = download_file_name(suggested ? suggested : "");
    d->folder = user_downloads_folder();
    std::error_code ec;
    // The folder is created before the temporary path is named in it. Any error is left in ec and
    // cancels the download below.
    fs::create_directories(d->folder, ec);
    d->temp = download_temp_path(d->folder, d->name);
    // Stops WebKit from writing over a file that already sits at the temporary path.
    webkit_download_set_allow_overwrite(download, FALSE);
    gchar* uri = g_filename_to_uri(d->temp.c_str(), nullptr, nullptr);
    // On failure the download is cancelled with the reason kept in d->error. on_download_failed
    // only fills an empty reason, so this one is what finished reports.
    if (ec || !uri) {
        d->error = ec ? common::os_error_text(ec.value()) : "the downloads folder cannot be named";
        g_free(uri);
        webkit_download_cancel(download);
        // TRUE tells WebKit the destination is decided, so no other handler chooses one.
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* d = static_cast<Download*>(data);
    // An earlier reason, such as one from decide-destination, is never overwritten.
    if (d->error.empty()) d->error = error && error->message ? error->message : "the download failed";
}

// Emitted last, after a failure too.
void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* d = static_cast<Download*>(data);
    DownloadOutcome outcome;
    outcome.name = d->name;
    // Only a download with no recorded error is placed. A placing error becomes the download's
    // error.
    if (d->error.empty()) {
        auto placed = place_download(d->temp, d->folder, d->name);
        if (placed) {
            outcome.ok = true;
            // The name reported is the one the file actually got, for example "t (2).csv" when
            // "t.csv" and "t (1).csv" exist.
            outcome.name = placed->filename().string();
            outcome.path = placed->string();
        } else {
            d->error = placed.error();
        }
    }
    if (!outcome.ok) {
        std::error_code ec;
        // A failed download leaves no temporary file; removal errors are ignored. temp is empty
        // when no destination was ever decided.
        if (!d->temp.empty()) fs::remove(d->temp, ec);
        outcome.error = d->error;
    }
    report_download(outcome);
    // Drops the reference taken in on_download_started.
    g_object_unref(download);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Holds the download until its finished signal.
    g_object_ref(download);
    auto* d = new Download;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), d);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
    // The Download state is deleted by this closure's destroy notify when the handler is
    // disconnected, at the latest when the download object is finalized. This comes after
    // finished, the last signal that reads it.
    g_signal_connect_data(
        download, "finished", G_CALLBACK(on_download_finished), d,
        [](gpointer data, GClosure*) { delete static_cast<Download*>(data); }, GConnectFlags(0));
}

// The set-up hook's state (see run_setup below).
bool setup_started = false;
gboolean run_setup(gpointer);

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // Every committed document is reported. The set-up is queued after a finished load until it
    // has started; run_setup itself ignores extra calls.
    if (event == WEBKIT_LOAD_COMMITTED && shell->options.on_document_committed) shell->options.on_document_committed();
    // Finished, or failed (a failure ends in finished too).
    if (event == WEBKIT_LOAD_FINISHED && !setup_started) g_idle_add(run_setup, nullptr);
}

// WebKit's own menu offers Back, Forward, Stop and Reload, and opening
// links, images and frames elsewhere: a one-page program has none of that
// (a reload would also get round the page's refusal of F5 and Ctrl+R).
// Text fields keep their editing items.
bool navigation_item(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return true;
        default: return false;
    }
}

// Names for the automation log. Actions without a name appear as their number.
std::string item_name(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return "back";
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return "forward";
        case WEBKIT_CONTEXT_MENU_ACTION_STOP: return "stop";
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return "reload";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return "inspect";
        default: return std::to_string(int(action));
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Works on a copy, because removing items changes the menu's own list while it is being
    // walked.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (navigation_item(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // Separators left at either end, or doubled, go too.
    GList* rest = webkit_context_menu_get_items(menu);
    // Starting with previous_separator true drops a leading separator, and the !i->next test drops
    // a final one. For example, [separator, copy, separator, separator, paste] keeps [copy,
    // separator, paste].
    bool previous_separator = true;
    GList* drop = nullptr;
    for (GList* i = rest; i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        // Collected first and removed afterwards, so the walk does not run over a list that is
        // changing.
        if (separator && (previous_separator || !i->next)) drop = g_list_prepend(drop, item);
        previous_separator = separator;
    }
    for (GList* i = drop; i; i = i->next) webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(i->data));
    g_list_free(drop);
    if (shell->options.automation) {  // what a test reads back
        std::string shown;
        for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            if (webkit_context_menu_item_is_separator(item)) continue;
            if (!shown.empty()) shown += ", ";
            shown += item_name(webkit_context_menu_item_get_stock_action(item));
        }
        common::log_line("shell: context menu: ", "[" + shown + "]");
    }
    // An empty menu is not shown at all.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    // Automation sessions drive the existing view rather than a new one; null before the view
    // exists.
    return shell->view ? GTK_WIDGET(shell->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options.app_name.c_str());
    webkit_application_info_set_version(info, shell->options.version_major, shell->options.version_minor,
                                        shell->options.version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    // The window closes unless on_window_event answers true to keep it. With no handler, it
    // closes.
    bool keep = shell->options.on_window_event && shell->options.on_window_event(WindowEvent::CloseRequested);
    return keep ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    // Only changes to the minimised state are tracked, and each is reported as Resized.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (shell->options.on_window_event) shell->options.on_window_event(WindowEvent::Resized);
    }
    // FALSE lets GTK go on handling the event.
    return FALSE;
}

gboolean on_exit_signal(gpointer) {
    request_exit(0);
    // G_SOURCE_CONTINUE keeps the handler for any later signal.
    return G_SOURCE_CONTINUE;
}

// Window and view are cleared before quitting, so helpers called later find no window.
void on_destroy(GtkWidget*, gpointer) {
    if (shell->options.on_window_event) shell->options.on_window_event(WindowEvent::Destroyed);
    shell->window = nullptr;
    shell->view = nullptr;
    gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer) {
    // A page that closes itself closes the whole window, which then runs on_destroy.
    if (shell->window) gtk_widget_destroy(shell->window);
}

Result<void> create_window() {
    const ShellOptions& o = shell->options;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, o.developer_extras);
    // Console messages go to stdout only under automation.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU, WebKit's compositor draws through Mesa's software
    // OpenGL: several cores busy and frames late while records arrive, and
    // about 150 MB more in the web process. The page uses nothing that only
    // compositing gives, so it is drawn directly there.
    if (!has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The view uses the context and content manager set up in run, so the scheme, the downloads
    // and the message handler all apply to it.
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context,
                                               "user-content-manager", shell->content, "settings", settings,
                                               "is-controlled-by-automation", o.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (!shell->view) return make_error("the web view could not be created");
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(shell->view, "close", G_CALLBACK(on_view_close), nullptr);
    g_signal_connect(shell->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), o.window_label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
    GdkGeometry geometry{};
    geometry.min_width = o.min_width;
    geometry.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(shell->view), o.min_width, o.min_height);
    // The icon is used only when the buffer holds exactly width × height × 4 RGBA bytes; for 32 ×
    // 32 that is 4096 bytes.
    if (!o.icon_rgba.empty() && o.icon_rgba.size() == size_t(o.icon_width) * o.icon_height * 4) {
        // The static bytes are not copied. The pixels stay in the options, which the never-freed
        // Shell keeps.
        GBytes* pixels = g_bytes_new_static(o.icon_rgba.data(), o.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width, o.icon_height,
                                                    o.icon_width * 4);
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
    webkit_web_view_load_uri(shell->view, o.start_uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return {};
}

void fail_setup(const std::string& error) {
    common::log_line("Failed to setup app: ", error);
    // Set-up failures, a missing display included, all end with code 101.
    end_process(101);
}

// The set-up (the tray, the sidecar's start, the restore of intercepts)
// runs once the page's first load has finished, so that nothing holds the
// loop while the page's navigation and first paint go on. A load that
// never finishes holds it back no longer than the deadline.
constexpr guint setup_deadline_ms = 3000;

gboolean run_setup(gpointer) {
    // Runs once, whether reached first through the finished load or through the deadline timer;
    // whichever comes second finds setup_started set.
    if (setup_started) return G_SOURCE_REMOVE;
    setup_started = true;
    if (shell->options.on_ready) {
        // A failing on_ready ends the process.
        if (auto created = shell->options.on_ready(); !created) fail_setup(created.error());
    }
    if (shell->options.on_run_event) shell->options.on_run_event(RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

gboolean on_loop_ready(gpointer) {
    if (auto created = create_window(); !created) fail_setup(created.error());
    // The deadline counts from the window's creation.
    g_timeout_add(setup_deadline_ms, run_setup, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<EventLoop> main_loop() {
    // The static is initialised once, thread-safely, on the first call. The calling thread becomes
    // the loop thread until run sets it again.
    static std::shared_ptr<EventLoop> loop = [] {
        loop_thread = std::this_thread::get_id();
        return std::make_shared<GlibLoop>();
    }();
    return loop;
}

void run(ShellOptions options) {
    main_loop();
    // The loop thread is the one that runs gtk_main, whichever thread first called main_loop.
    loop_thread = std::this_thread::get_id();
    // GTK reports a minimised window on X11 only (Wayland sessions run us
    // through XWayland).
    gdk_set_allowed_backends("x11");
    // Without a display the process ends with code 101.
    if (!gtk_init_check(nullptr, nullptr)) {
        common::log_line("Failed to setup app: ", "cannot open the display");
        end_process(101);
    }
    // Never freed: callbacks may run until end_process.
    shell = new Shell{std::move(options), nullptr, nullptr, nullptr, nullptr};
    g_set_prgname(shell->options.app_name.c_str());
    g_set_application_name(shell->options.app_name.c_str());

    // The engine's top compiler tier is left out of the page's web process
    // (it inherits this environment). Its compilations of the page's largest
    // functions, some 25 s into a busy live feed, took about 100 MB for a
    // moment, a third of the process at idle; the tier below it stays. A
    // setting of the user's own is kept.
    g_setenv("JSC_useFTLJIT", "false", FALSE);
    // The default context is used, so anything else that asks for it shares these registrations.
    shell->context = webkit_web_context_get_default();
    if (shell->options.automation) {  // what a test reads back
        webkit_web_context_set_automation_allowed(shell->context, TRUE);
        g_signal_connect(shell->context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    g_signal_connect(shell->context, "download-started", G_CALLBACK(on_download_started), nullptr);
    webkit_web_context_register_uri_scheme(shell->context, shell->options.scheme.c_str(), serve_request, nullptr,
                                           nullptr);

    shell->content = webkit_user_content_manager_new();
    // Injected into the top frame only, at document start, before the page's own scripts.
    WebKitUserScript* script =
        webkit_user_script_new(shell->options.document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell->content, script);
    webkit_user_script_unref(script);
    // The signal detail limits this handler to messages sent under the configured handler name.
    const std::string signal = "script-message-with-reply-received::" + shell->options.message_handler;
    g_signal_connect(shell->content, signal.c_str(), G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        shell->content, shell->options.message_handler.c_str(), nullptr);

    // A logout, a shutdown or a plain kill ends us like "Exit Corvid", so
    // the clean-up puts the clients' configurations back.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);

    // At high priority, so the window is built as soon as the loop starts.
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, nullptr, nullptr);
    gtk_main();

    // After the loop ends, ExitRequested and then Exit are reported, and the process leaves with
    // the code request_exit set.
    if (shell->options.on_run_event) {
        shell->options.on_run_event(RunEvent::ExitRequested);
        shell->options.on_run_event(RunEvent::Exit);
    }
    end_process(exit_code);
}

bool window_visible() { return shell && shell->window && gtk_widget_get_visible(shell->window); }

bool window_minimised() { return shell && shell->window && minimised; }

void window_show() {
    if (shell && shell->window) gtk_widget_show(shell->window);
}

void window_hide() {
    if (shell && shell->window) gtk_widget_hide(shell->window);
}

void window_unminimise() {
    if (shell && shell->window) gtk_window_deiconify(GTK_WINDOW(shell->window));
    // Cleared at once, with or without a window.
    minimised = false;
}

void window_focus() {
    if (shell && shell->window) gtk_window_present(GTK_WINDOW(shell->window));
}

void request_exit(int code) {
    exit_code = code;
    // Inside gtk_main, quitting lets run report the exit events. With no loop running, the process
    // ends at once.
    if (gtk_main_level() > 0)
        gtk_main_quit();
    else
        end_process(code);
}

void restart_process() {
    window_hide();
    std::vector<std::string> args;
    {
        // /proc/self/cmdline holds the arguments separated by NUL bytes. The first is the program
        // name as invoked, which /proc/self/exe's target replaces.
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !args.empty()) {
        // The remaining arguments are passed as before. A failed spawn is not checked, and this
        // process exits anyway.
        common::Command again{exe.string(), std::vector<std::string>(args.begin() + 1, args.end()), {}, {}};
        (void)common::spawn_detached(again);
    }
    end_process(0);
}

Result<void> restart_process_as(const std::filesystem::path& program) {
    window_hide();
    std::vector<std::string> args;
    {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
    }
    if (!args.empty()) args.erase(args.begin());
    auto started = common::spawn_in_new_session(program, args);
    // On failure the window comes back and the error goes to the caller; on success this process
    // ends.
    if (!started) {
        window_show();
        return started;
    }
    end_process(0);
}

void run_script(const std::string& script) {
    if (!shell || !shell->view) return;
    // The result is not awaited: no cancellable and no callback.
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void open_dialog(const DialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done) {
    // Without a window, the answer is "no choice" at once.
    if (!shell || !shell->window) return done(std::nullopt);
    FileChooserRequest request;
    request.action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    request.parent = GTK_WINDOW(shell->window);
    request.title = options.title;
    request.multiple = options.multiple;
    request.folder = options.default_path;
    show_file_chooser(request, [done = std::move(done)](gint response, GtkFileChooser* chooser) {
        std::optional<std::vector<std::string>> chosen;
        // Only an accepted response gives a list. Each name is copied, then freed along with the
        // list.
        if (response == GTK_RESPONSE_ACCEPT) {
            chosen.emplace();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                chosen->emplace_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        }
        done(std::move(chosen));
    });
}

void reload() {
    if (shell && shell->view) webkit_web_view_reload(shell->view);
}

}  // namespace corvid::platform::gui
