#pragma once

// Stand-ins for the five managed values until their own modules land: the
// settings record, the supervised sidecar's handle and auth, the proxy state
// and the HTTP intercept state. Each owning module replaces its type here
// (and the registration in app.cpp stays as it is).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvid::placeholder {

// The built-in default settings; never the live copy.
struct Settings {
    std::uint16_t ws_port = 8765;
};

struct SidecarHandle {
    std::mutex mutex;
    std::optional<int> child;  // the serve sidecar's process, when running
    SidecarHandle() = default;
    SidecarHandle(SidecarHandle&&) noexcept {}
};

struct SidecarAuthValue {
    std::string token;
    std::uint16_t port = 8765;
};

struct SidecarAuth {
    std::mutex mutex;
    SidecarAuthValue value;
    SidecarAuth() = default;
    SidecarAuth(SidecarAuth&& o) noexcept : value(std::move(o.value)) {}
};

struct ProxyState {
    std::mutex status_mutex;
    bool running = false;
    std::optional<std::string> mode, summary;
    std::mutex child_mutex;
    std::optional<int> child;
    ProxyState() = default;
    ProxyState(ProxyState&&) noexcept {}
};

struct HttpInterceptState {
    std::mutex entries_mutex;
    std::map<std::string, std::string> entries;
    std::mutex processes_mutex;
    std::map<std::string, int> processes;
    HttpInterceptState() = default;
    HttpInterceptState(HttpInterceptState&&) noexcept {}
};

}  // namespace corvid::placeholder
