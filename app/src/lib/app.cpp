#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/env.h"
#include "common/paths.h"
#include "lib/csp.h"
#include "platform/gui.h"

#ifndef CORVID_DEV_BUILD
#define CORVID_DEV_BUILD 0
#endif

namespace corvid::lib {

namespace {

constexpr bool dev_build = CORVID_DEV_BUILD != 0;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::string line = message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(nullptr);
    ::_exit(101);
}

}  // namespace

AppAssembly assemble_app(AppHooks hooks) {
    AppAssembly app;
    // The shell's services. On this platform the file-system, dialog and
    // spawn services are the bridge's own (see Bridge); the updater,
    // URL opener, single instance and start-with-OS registration come with
    // their modules and hook in here.
    for (const char* service : {"fs", "updater", "dialog", "shell", "opener", "single-instance", "autostart"})
        app.registrations.push_back(std::string("service ") + service);
    app.registrations.push_back("window-event handler");
    // The managed values live in one AppState, which the commands and the
    // hooks share.
    app.app_state = make_app_state({});
    for (const char* value : {"Settings", "SidecarHandle", "SidecarAuth", "ProxyState", "HttpInterceptState"})
        app.registrations.push_back(std::string("state ") + value);
    app.registrations.push_back("setup hook");
    app.registrations.push_back("command handler");
    app.hooks = std::move(hooks);
    return app;
}

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
    struct Job {
        const std::function<AppContext()>* build;
        std::optional<AppContext> result;
        std::string failure;
    } job{&build, std::nullopt, {}};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result.emplace((*j->build)());
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "unknown error";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + common::os_error_text(rc));
    pthread_join(thread, nullptr);
    if (!job.result) fatal("generated application context panicked during creation: " + job.failure);
    return std::move(*job.result);
}

namespace {

// The running program, for the rest of the process (which ends with _exit,
// never by returning): the shell's callbacks are plain functions and reach
// it here.
struct Running {
    std::optional<AppContext> context;
    AppHandle handle;
    AppHooks hooks;
    std::shared_ptr<Bridge> bridge;
    std::optional<PageServer> pages;
} running;

// The handle the hooks and commands get.
void make_handle(const AppAssembly& app) {
    running.handle.app_state = app.app_state;
    running.handle.loop = platform::gui::main_loop();
    running.handle.context = &*running.context;
    running.handle.reload_page = [] { platform::gui::reload(); };
}

// The window as the bridge uses it: scripts run in the page, and the open
// dialog with the page's options, answered with null, a path or the paths.
WindowHooks bridge_window() {
    WindowHooks window;
    window.run_script = [](std::string script) { platform::gui::run_script(script); };
    window.open_dialog = [](const nlohmann::json& options, std::function<void(nlohmann::json)> done) {
        platform::gui::DialogOptions o;
        o.directory = options.value("directory", false) == true;
        o.multiple = options.value("multiple", false) == true;
        if (options.contains("title") && options["title"].is_string()) o.title = options["title"];
        if (options.contains("defaultPath") && options["defaultPath"].is_string())
            o.default_path = options["defaultPath"];
        const bool multiple = o.multiple;
        platform::gui::open_dialog(o,
                                   [done = std::move(done), multiple](std::optional<std::vector<std::string>> chosen) {
                                       if (!chosen || chosen->empty()) return done(nullptr);
                                       if (multiple) return done(nlohmann::json(*chosen));
                                       done(chosen->front());
                                   });
    };
    return window;
}

// The page's command bridge over the program's commands; its events reach
// the page, the sidecar's too.
void make_bridge(CommandHandler commands, const std::string& origin) {
    const AppContext& context = *running.context;
    BridgeConfig config;
    config.permissions = context.permissions;
    config.commands = std::move(commands);
    config.app_origin = origin;
    config.version = context.config.version;
    config.loop = running.handle.loop;
    config.window = bridge_window();
    config.app_data_dir = [] { return common::app_data_dir(); };
    running.bridge = std::make_shared<Bridge>(std::move(config));
    running.handle.emit = running.bridge->emitter();
    running.handle.app_state->sidecar.emit = running.handle.emit;
}

// The program's name and version, and the main window's title, size and
// icon.
void describe_window(platform::gui::ShellOptions& o) {
    const AppContext& context = *running.context;
    const WindowDefinition& window = context.config.windows.front();
    o.app_name = context.config.product_name;
    o.version_major = static_cast<int>(context.package.version.major);
    o.version_minor = static_cast<int>(context.package.version.minor);
    o.version_patch = static_cast<int>(context.package.version.patch);
    o.window_label = window.label;
    o.title = window.title;
    o.width = window.width;
    o.height = window.height;
    o.min_width = window.min_width;
    o.min_height = window.min_height;
    o.resizable = window.resizable;
    o.icon_width = context.window_icon.width;
    o.icon_height = context.window_icon.height;
    o.icon_rgba = context.window_icon.rgba;
}

// The embedded page on its own scheme, each document with its security
// policy built afresh (the team aggregator's address is read each time).
void serve_page(platform::gui::ShellOptions& o) {
    const AppContext& context = *running.context;
    o.scheme = std::string(page_scheme);
    o.scheme_host = std::string(page_host);
    running.pages.emplace(
        *context.page, PageServer::Hooks{[](std::string document, std::span<const std::string_view> inline_hashes) {
            auto url = running.hooks.aggregator_url ? running.hooks.aggregator_url() : std::nullopt;
            auto secured = secure_document(std::move(document), running.context->config.security_policy, inline_hashes,
                                           running.context->page->script_hashes, url);
            return std::make_pair(std::move(secured.policy), std::move(secured.document));
        }});
    o.serve = [](const std::string& path) -> std::optional<platform::gui::SchemeResponse> {
        auto r = running.pages->serve(path);
        if (!r) return std::nullopt;
        return platform::gui::SchemeResponse{std::move(r->content_type), std::move(r->headers), std::move(r->body)};
    };
    o.start_uri = start_uri(context.config, dev_build);
}

// The page's messages to the bridge, where the view may go, and the files
// the page saves.
void connect_page(platform::gui::ShellOptions& o, const std::string& origin) {
    o.document_start_script = running.bridge->script();
    o.message_handler = "corvid";
    o.on_message = [](std::string text, std::string page_uri, std::string label,
                      std::function<void(std::string)> send) {
        running.bridge->handle(text, CallSite{std::move(page_uri), std::move(label)}, std::move(send));
    };
    o.allow_navigation = [](const std::string& uri) {
        return uri == "about:blank" || running.bridge->is_app_origin(uri);
    };
    // Files the page makes and saves: object URLs of its own origin, and data.
    o.allow_download = [blob = "blob:" + origin + "/"](const std::string& uri) {
        return uri.rfind(blob, 0) == 0 || uri.rfind("data:", 0) == 0;
    };
    o.on_download = [](const platform::gui::DownloadOutcome& d) {
        if (d.ok)
            running.handle.emit("download-saved", {{"name", d.name}, {"path", d.path}});
        else
            running.handle.emit("download-failed", {{"name", d.name}, {"error", d.error}});
    };
    o.on_document_committed = [] { running.bridge->page_unloaded(); };
}

// The set-up hook and the shell's window and run events, handed to the
// hooks as they come.
void forward_to_hooks(platform::gui::ShellOptions& o) {
    o.on_ready = []() -> Result<void> {
        if (!running.hooks.setup) return {};
        return running.hooks.setup(running.handle);
    };
    o.on_window_event = [](platform::gui::WindowEvent e) {
        if (!running.hooks.on_window_event) return false;
        return running.hooks.on_window_event(running.handle, e);
    };
    o.on_run_event = [](platform::gui::RunEvent e) {
        if (!running.hooks.on_run_event) return;
        running.hooks.on_run_event(running.handle, e);
    };
}

}  // namespace

void run_app(AppHooks hooks) {
    AppAssembly app = assemble_app(std::move(hooks));
    running.context.emplace(build_context_on_thread(build_app_context));
    // Second launch hand-over: the single-instance service ends a second
    // process here, before any window (it comes with its own module).
    make_handle(app);
    const std::string origin = app_origin(running.context->config, dev_build);
    make_bridge(app.hooks.make_command_handler ? app.hooks.make_command_handler(running.handle) : CommandHandler{},
                origin);
    running.hooks = std::move(app.hooks);

    platform::gui::ShellOptions o;
    describe_window(o);
    serve_page(o);
    connect_page(o, origin);
    o.automation = common::get_env("CORVID_AUTOMATION") == std::optional<std::string>("1");
    o.developer_extras = dev_build;
    forward_to_hooks(o);
    platform::gui::run(std::move(o));
}

}  // namespace corvid::lib
