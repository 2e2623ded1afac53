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

void run_app(AppHooks hooks) {
    AppAssembly app = assemble_app(std::move(hooks));
    // Lives for the rest of the process.
    static AppContext context = build_context_on_thread(build_app_context);
    // Second launch hand-over: the single-instance service ends a second
    // process here, before any window (it comes with its own module).

    static AppHandle handle;
    handle.app_state = app.app_state;
    handle.loop = platform::gui::main_loop();
    handle.context = &context;
    handle.reload_page = [] { platform::gui::reload(); };

    const AppConfiguration& config = context.config;
    const WindowDefinition& window = config.windows.front();
    const std::string origin = app_origin(config, dev_build);

    CommandHandler commands =
        app.hooks.make_command_handler ? app.hooks.make_command_handler(handle) : CommandHandler{};

    BridgeConfig bridge_config;
    bridge_config.permissions = context.permissions;
    bridge_config.commands = std::move(commands);
    bridge_config.app_origin = origin;
    bridge_config.version = config.version;
    bridge_config.loop = handle.loop;
    bridge_config.window.run_script = [](std::string script) { platform::gui::run_script(script); };
    bridge_config.window.open_dialog = [](const nlohmann::json& options, std::function<void(nlohmann::json)> done) {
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
    bridge_config.app_data_dir = [] { return common::app_data_dir(); };
    static std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(std::move(bridge_config));
    handle.emit = bridge->emitter();
    handle.app_state->sidecar.emit = handle.emit;

    static AppHooks hooks_ = std::move(app.hooks);

    platform::gui::ShellOptions o;
    o.app_name = config.product_name;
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
    o.scheme = std::string(page_scheme);
    o.scheme_host = std::string(page_host);
    static PageServer pages(
        *context.page, PageServer::Hooks{[](std::string document, std::span<const std::string_view> inline_hashes) {
            auto url = hooks_.aggregator_url ? hooks_.aggregator_url() : std::nullopt;
            auto secured = secure_document(std::move(document), context.config.security_policy, inline_hashes,
                                           context.page->script_hashes, url);
            return std::make_pair(std::move(secured.policy), std::move(secured.document));
        }});
    o.serve = [](const std::string& path) -> std::optional<platform::gui::SchemeResponse> {
        auto r = pages.serve(path);
        if (!r) return std::nullopt;
        return platform::gui::SchemeResponse{std::move(r->content_type), std::move(r->headers), std::move(r->body)};
    };
    o.start_uri = start_uri(config, dev_build);
    o.document_start_script = bridge->script();
    o.message_handler = "corvid";
    o.on_message = [](std::string text, std::string page_uri, std::string label,
                      std::function<void(std::string)> send) {
        bridge->handle(text, CallSite{std::move(page_uri), std::move(label)}, std::move(send));
    };
    o.allow_navigation = [](const std::string& uri) { return uri == "about:blank" || bridge->is_app_origin(uri); };
    // Files the page makes and saves: object URLs of its own origin, and data.
    o.allow_download = [blob = "blob:" + origin + "/"](const std::string& uri) {
        return uri.rfind(blob, 0) == 0 || uri.rfind("data:", 0) == 0;
    };
    o.on_download = [](const platform::gui::DownloadOutcome& d) {
        if (d.ok)
            handle.emit("download-saved", {{"name", d.name}, {"path", d.path}});
        else
            handle.emit("download-failed", {{"name", d.name}, {"error", d.error}});
    };
    o.on_document_committed = [] { bridge->page_unloaded(); };
    o.automation = common::get_env("CORVID_AUTOMATION") == std::optional<std::string>("1");
    o.developer_extras = dev_build;
    o.on_ready = []() -> Result<void> {
        if (!hooks_.setup) return {};
        return hooks_.setup(handle);
    };
    o.on_window_event = [](platform::gui::WindowEvent e) {
        if (!hooks_.on_window_event) return false;
        return hooks_.on_window_event(handle, e);
    };
    o.on_run_event = [](platform::gui::RunEvent e) {
        if (!hooks_.on_run_event) return;
        hooks_.on_run_event(handle, e);
    };
    platform::gui::run(std::move(o));
}

}  // namespace corvid::lib
