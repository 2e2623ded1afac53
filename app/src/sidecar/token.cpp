/*
 * Derives the sidecar's auth tokens and its capture secret as HMAC-SHA256 hex digests under one
 * process-wide token key, and keeps that key across runs in a private per-user file. token_key()
 * works out the path, then loads or creates the file once under g_key_mutex and caches the result
 * in g_key. Each helper without a key argument goes through token_key(). install_token_key
 * replaces the cache, so later token_key() calls no longer read the file.
 */
#include "sidecar/token.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/random.h"

namespace corvid::supervisor {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte becomes two characters, high nibble first, so 0xa7 gives "a7".
        out += hex_digits[bytes[i] >> 4];
        out += hex_digits[bytes[i] & 0x0f];
    }
    return out;
}

// The result must pass is_token_key, or the next load treats the kept file as damaged and replaces
// it.
std::string random_key() { return common::random_hex(32); }

std::mutex g_key_mutex;
std::optional<std::string> g_key;

std::optional<fs::path> absolute_env(std::string_view name) {
    auto value = common::get_env(name);
    // Empty or relative values count as unset, so token_key_path falls through to the next
    // variable.
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::string uuid_v4_text(std::array<std::uint8_t, 16> b) {
    // Forces the version nibble to 4 and the variant bits to 10, so the third group always starts
    // with '4' and the fourth with 8, 9, a or b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b.data(), b.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string auth_token_for(std::string_view uuid, std::int64_t unix_seconds, std::string_view key) {
    // For uuid "u" and time 42 the signed message is "u:42".
    const std::string message = fmt::format("{}:{}", uuid, unix_seconds);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len) == nullptr) {
        common::log_line("the auth token could not be computed");
        // Aborts instead of returning an empty or partial token that could be sent as a
        // credential.
        std::abort();
    }
    return to_hex(mac, mac_len);
}

std::string capture_secret_for(std::string_view key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // The label is fixed, so the secret depends only on the key and stays the same in every run
    // that keeps it.
    const std::string_view label = "corvid capture secret";
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &mac_len) == nullptr) {
        common::log_line("the capture secret could not be computed");
        std::abort();
    }
    return to_hex(mac, mac_len);
}

std::string new_capture_secret() { return capture_secret_for(token_key()); }

std::string new_auth_token(std::string_view key) {
    std::array<std::uint8_t, 16> bytes{};
    common::random_bytes(bytes.data(), bytes.size());
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch is clamped to 0, so the message never carries a minus sign.
    if (seconds < 0) seconds = 0;
    return auth_token_for(uuid_v4_text(bytes), seconds, key);
}

std::string new_auth_token() { return new_auth_token(token_key()); }

bool is_token_key(std::string_view text) {
    // Exactly 64 characters; upper-case hex is refused.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<fs::path> token_key_path() {
    fs::path base;
    if (auto state = absolute_env("XDG_STATE_HOME")) {
        base = *state;
    } else if (auto home = absolute_env("HOME")) {
        base = *home / ".local" / "state";
    } else {
        return make_error("unknown path");
    }
    // With XDG_STATE_HOME=/s this gives /s/<app_identifier>/token-key.
    return base / std::string(common::app_identifier) / "token-key";
}

Result<std::string> load_or_create_token_key(const fs::path& path) {
    // O_NONBLOCK: a FIFO in its place is refused below, never waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        std::string text;
        // Only a regular file owned by the effective user is read; anything else leaves text empty
        // and falls through to replacement.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            // Clears group and other access on a key we keep; a failed fchmod is ignored.
            if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
            char buffer[128];
            ssize_t n;
            // Stops collecting after about 1024 bytes; anything that long already fails
            // is_token_key.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 1024)
                text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // Trailing newlines, carriage returns and spaces were trimmed, so a key saved with a final
        // newline is still accepted.
        if (is_token_key(text)) return text;
    }

    auto dir = common::create_private_dirs(path.parent_path());
    if (!dir) return make_error(dir.error());
    std::string key = random_key();
    // Whatever lies in the key's place is no key of ours (a damaged file, a
    // link, someone else's file): it goes, so the new file is made private
    // rather than taking over an old mode or following a link.
    std::error_code ec;
    // The error is ignored because a missing file is the usual case here.
    fs::remove(path, ec);
    common::AtomicWriteOptions options;
    options.new_file_mode = 0600;
    auto written = common::atomic_write(path, key, options);
    if (!written) return make_error(written.error());
    return key;
}

std::string token_key() {
    std::lock_guard lock(g_key_mutex);
    if (!g_key) {
        auto path = token_key_path();
        Result<std::string> key =
            path ? load_or_create_token_key(*path) : Result<std::string>(make_error(path.error()));
        if (key) {
            g_key = std::move(*key);
        } else {
            common::log_line("sidecar: ",
                             "the token key could not be kept (" + key.error() + "); using a key for this run only");
            // The fallback is cached too, so the file is not retried in this run, and its tokens
            // and capture secret differ from those of other runs.
            g_key = random_key();
        }
    }
    return *g_key;
}

void install_token_key(std::string key) {
    std::lock_guard lock(g_key_mutex);
    // Overrides any key already cached, whether it was loaded from the file or made as a fallback.
    g_key = std::move(key);
}

}  // namespace corvid::supervisor
