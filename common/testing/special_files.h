#pragma once

// Things other than a regular file in a file's place, for the tests of the
// readers that must refuse them without waiting on them.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace corvid::testing {

namespace fs = std::filesystem;

enum class SpecialKind { fifo, folder, link_to_fifo, socket };

struct SpecialCase {
    const char* name;
    SpecialKind kind;
    const char* error;  // what the reader says of it
};

inline constexpr SpecialCase special_cases[] = {
    {"a FIFO", SpecialKind::fifo, "Config file is not a regular file"},
    {"a folder", SpecialKind::folder, "Is a directory (os error 21)"},
    {"a link to a FIFO", SpecialKind::link_to_fifo, "Config file is not a regular file"},
    {"a socket", SpecialKind::socket, "Config file is not a regular file"},
};

// The FIFO a case puts at (or links from) `path`.
inline fs::path fifo_of(const fs::path& path, SpecialKind kind) {
    return kind == SpecialKind::link_to_fifo ? fs::path(path.string() + ".fifo") : path;
}

// Puts the kind of thing at `path` in place of whatever is there.
inline bool make_special(const fs::path& path, SpecialKind kind) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(path.string() + ".fifo", ec);
    fs::create_directories(path.parent_path(), ec);
    switch (kind) {
        case SpecialKind::fifo: return ::mkfifo(path.c_str(), 0644) == 0;
        case SpecialKind::folder: return fs::create_directory(path, ec);
        case SpecialKind::link_to_fifo:
            return ::mkfifo(fifo_of(path, kind).c_str(), 0644) == 0 &&
                   ::symlink(fifo_of(path, kind).c_str(), path.c_str()) == 0;
        case SpecialKind::socket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.string().size() >= sizeof addr.sun_path) return false;
            std::strcpy(addr.sun_path, path.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return bound;
        }
    }
    return false;
}

// Runs `f` and gives its value; when it has not returned within `limit`
// (it waits on the FIFO at `fifo`), the FIFO gets a writer that goes again,
// so that `f` ends, and none is given.
template <class F>
std::optional<std::invoke_result_t<F>> unless_it_waits(const fs::path& fifo, F f,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto running = std::async(std::launch::async, std::move(f));
    if (running.wait_for(limit) == std::future_status::ready) return running.get();
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    (void)running.get();
    return std::nullopt;
}

}  // namespace corvid::testing
