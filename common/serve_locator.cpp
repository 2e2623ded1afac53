/*
 * Locates, writes, reads and removes the per-data-folder file that names a serve's port.
 * serve_port_file_for picks the path, and write_serve_port replaces the whole file atomically with
 * mode 0600. read_serve_port accepts only one decimal port from 1 to 65535, with ASCII space
 * around it. remove_serve_port deletes the file only while it still names the caller's port.
 */
#include "common/serve_locator.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <system_error>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_read.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvid::common {

// The name carries a 64-bit FNV-1a hash of the lexically normalized folder as 16 hex digits, so
// "x/./y" and "x/y" share one file. A relative $XDG_RUNTIME_DIR is ignored.
fs::path serve_port_file_for(const fs::path& data_dir) {
    if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        return fs::path(*runtime) /
               fmt::format("{}-serve-{:016x}.port", app_identifier, fnv1a(data_dir.lexically_normal().string()));
    }
    return data_dir / "serve.port";
}

Result<fs::path> serve_port_file() {
    auto dir = app_data_dir();
    if (!dir) return make_error(dir.error());
    return serve_port_file_for(*dir);
}

Result<void> write_serve_port(const fs::path& file, std::uint16_t port) {
    AtomicWriteOptions options;
    options.new_file_mode = 0600;
    options.mode = 0600;
    return atomic_write(file, fmt::format("{}\n", port), options);
}

// Files over 64 bytes are refused. from_chars stops at any non-digit, so "8765 8766" or "87x" fail
// the full-length check.
std::optional<std::uint16_t> read_serve_port(const fs::path& file) {
    auto text = read_whole_file(file, {.max_bytes = 64,
                                       .too_large_text = [](std::uintmax_t) { return std::string("too large"); },
                                       .not_regular_text = "not a file"});
    if (!text) return std::nullopt;
    const std::string_view digits = trim_ascii_space(*text);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A missing or unreadable file, or one naming another port, is left alone. Removal errors are
// discarded.
void remove_serve_port(const fs::path& file, std::uint16_t port) {
    if (read_serve_port(file) != port) return;
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace corvid::common
