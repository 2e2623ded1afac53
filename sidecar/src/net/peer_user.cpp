#include "net/peer_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace corvid::sidecar::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An end as the kernel prints it: each 32-bit word of the address (in
// network order in memory) as the number it is in this machine's order,
// "%08X", then ":%04X" and the port.
std::string table_key(const tcp::endpoint& end) {
    std::string key;
    auto words = [&](const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            fmt::format_to(std::back_inserter(key), "{:08X}", word);
        }
    };
    if (end.address().is_v4()) {
        auto b = end.address().to_v4().to_bytes();
        words(b.data(), b.size());
    } else {
        auto b = end.address().to_v6().to_bytes();
        words(b.data(), b.size());
    }
    fmt::format_to(std::back_inserter(key), ":{:04X}", end.port());
    return key;
}

// The uid on `line` when it is the pair's, the socket not in TIME_WAIT.
// A line: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode …".
std::optional<Uid> match_line(std::string_view line, std::string_view own, std::string_view other) {
    std::array<std::string_view, 8> fields;
    std::size_t n = 0;
    for (std::size_t at = 0; n < fields.size();) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        auto end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields[n++] = line.substr(at, end - at);
        at = end;
        if (n == 3 && (fields[1] != own || fields[2] != other)) return std::nullopt;
    }
    if (n < fields.size() || fields[3] == "06") return std::nullopt;
    Uid uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
}

// The table at `path`, looked through line by line as it is read and left
// at the pair's line: the kernel writes the table as it is read, so the
// rest of it is never made.
std::optional<Uid> scan_file(const char* path, std::string_view own, std::string_view other) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Uid> found;
    std::string held;
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
        // A line cut by the read waits for its end.
        if (!held.empty()) {
            auto nl = chunk.find('\n');
            held.append(chunk.substr(0, nl));
            if (nl == std::string_view::npos) continue;
            if ((found = match_line(held, own, other))) break;
            held.clear();
            chunk.remove_prefix(nl + 1);
        }
        for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if ((found = match_line(chunk.substr(0, nl), own, other))) break;
            chunk.remove_prefix(nl + 1);
        }
        if (found) break;
        held.assign(chunk);
    }
    ::close(fd);
    return found;
}

tcp::endpoint mapped(const tcp::endpoint& e) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port()};
}

tcp::endpoint unmapped(const tcp::endpoint& e) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port()};
}

bool is_mapped(const tcp::endpoint& e) { return e.address().is_v6() && e.address().to_v6().is_v4_mapped(); }

}  // namespace

std::optional<Uid> uid_in_table(std::string_view table, const tcp::endpoint& own, const tcp::endpoint& other) {
    const std::string own_key = table_key(own), other_key = table_key(other);
    while (!table.empty()) {
        auto nl = table.find('\n');
        if (auto uid = match_line(table.substr(0, nl), own_key, other_key)) return uid;
        if (nl == std::string_view::npos) break;
        table.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

std::optional<Uid> peer_uid(const tcp::endpoint& ours, const tcp::endpoint& peer) {
    // The peer's socket: its own end is `peer`, its other end `ours`.
    auto in = [](const char* path, const tcp::endpoint& own, const tcp::endpoint& other) {
        return scan_file(path, table_key(own), table_key(other));
    };
    if (ours.address().is_v4() && peer.address().is_v4()) {
        if (auto uid = in("/proc/net/tcp", peer, ours)) return uid;
        return in("/proc/net/tcp6", mapped(peer), mapped(ours));
    }
    if (is_mapped(ours) && is_mapped(peer)) {
        if (auto uid = in("/proc/net/tcp", unmapped(peer), unmapped(ours))) return uid;
    }
    return in("/proc/net/tcp6", peer, ours);
}

Uid own_uid() { return ::geteuid(); }

}  // namespace corvid::sidecar::net
