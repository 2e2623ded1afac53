/*
 * Seals secrets for storage with AES-256-GCM under a per-user key kept in a file, and opens them
 * again. protect_secret loads the key, creating it on first use, and seals the text with a fresh
 * random nonce and fixed associated data. It returns the prefix followed by base64 of nonce,
 * ciphertext and tag. unprotect_secret only reads an existing key, never creating one; it returns
 * unprefixed text unchanged, and nullopt for anything it cannot open. Both reach the key through
 * read_key, which accepts only a regular file of exactly 32 bytes.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/random.h"

namespace corvid::platform {
namespace {

namespace fs = std::filesystem;

// AES-256-GCM sizes: a 256-bit key, a 96-bit nonce and a 128-bit tag. A sealed value is the nonce,
// then ciphertext as long as the text, then the tag.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Binds each sealed value to its use, so it cannot be passed off as another
// kind of secret sealed under the same key.
constexpr std::string_view associated_data = "corvid settings secret";

using Key = std::array<unsigned char, key_size>;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// missing is kept apart from failed so that only an absent file leads to making a new key; a
// damaged file is reported, never replaced.
enum class KeyRead { ok, missing, failed };

KeyRead read_key(const fs::path& path, Key& key, std::string& error) {
    // O_NONBLOCK: a FIFO in its place is refused, never waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // With O_NOFOLLOW, a symlink at the key path fails with an error other than ENOENT, so it
    // lands in failed, not missing.
    if (fd < 0) {
        if (errno == ENOENT) return KeyRead::missing;
        error = fmt::format("cannot read the key file {}: {}", path.string(), common::os_error_text(errno));
        return KeyRead::failed;
    }
    struct stat st {};
    // A directory, device or socket in place of the key counts as damage.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = fmt::format("the key file {} is damaged", path.string());
        return KeyRead::failed;
    }
    // One byte more than a key is read so a longer file shows up: a 33-byte file gives got 33, not
    // 32, and is refused.
    std::array<unsigned char, key_size + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        // EINTR retries the read; end of file or any other error stops the loop, leaving got
        // short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != key_size) {
        error = fmt::format("the key file {} is damaged", path.string());
        return KeyRead::failed;
    }
    std::copy_n(buffer.begin(), key_size, key.begin());
    return KeyRead::ok;
}

// Makes the key once. A fresh key is written to a temporary file and linked
// into place, which fails when another process got there first; its key is
// then the one used. A half-written key file is never seen.
Result<Key> load_or_create_key() {
    auto path = protection_key_path();
    if (!path) return make_error(path.error());
    Key key{};
    std::string error;
    switch (read_key(*path, key, error)) {
        case KeyRead::ok: return key;
        case KeyRead::failed: return make_error(error);
        case KeyRead::missing: break;
    }

    const fs::path dir = path->parent_path();
    if (auto made = common::create_private_dirs(dir); !made) return make_error(made.error());
    // The folder is set to 0700 even when it already existed.
    if (::chmod(dir.c_str(), 0700) != 0) return make_error(common::os_error_text(errno));
    common::random_bytes(key.data(), key.size());

    std::string temp = (dir / ".settings.key-XXXXXX").string();
    // mkostemp fills in the XXXXXX and creates the file exclusively. The file sits in the key's
    // own folder, so the link below stays on one filesystem.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return make_error(common::os_error_text(errno));
    // After the temp file exists, each failure closes and removes it.
    auto drop = [&](int err) -> Result<Key> {
        ::close(fd);
        ::unlink(temp.c_str());
        return make_error(common::os_error_text(err));
    };
    if (::fchmod(fd, 0600) != 0) return drop(errno);
    if (::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) return drop(errno ? errno : EIO);
    // The key reaches the disk before its name does, so the linked file is never seen partly
    // written.
    if (::fsync(fd) != 0) return drop(errno);
    ::close(fd);
    // Unlike rename, link refuses to replace an existing file. When two processes race, one links
    // and the other gets EEXIST.
    int linked = ::link(temp.c_str(), path->c_str());
    int link_err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_err != EEXIST) return make_error(common::os_error_text(link_err));
        // The process that lost the race reads the winner's key, so both seal under the same key.
        if (read_key(*path, key, error) != KeyRead::ok) return make_error(error.empty() ? "key file vanished" : error);
        return key;
    }
    // Syncing the folder makes the new name durable; its result is not checked, and the key is
    // returned either way.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return key;
}

}  // namespace

Result<fs::path> protection_key_path() {
    fs::path base;
    // An absolute XDG_DATA_HOME comes first, else HOME/.local/share; if neither is absolute, the
    // lookup fails.
    if (auto data = common::get_env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
        base = *data;
    } else if (auto home = common::get_env("HOME"); home && fs::path(*home).is_absolute()) {
        base = fs::path(*home) / ".local" / "share";
    } else {
        return make_error("unknown path");
    }
    return base / std::string(common::app_identifier) / "keys" / "settings.key";
}

bool is_protected(std::string_view stored) { return stored.starts_with(protected_prefix); }

Result<std::string> protect_secret(std::string_view plain) {
    auto key = load_or_create_key();
    if (!key) return make_error(key.error());

    // A 5-byte text, for example, gives 12 + 5 + 16 = 33 bytes.
    std::vector<unsigned char> sealed(nonce_size + plain.size() + tag_size);
    unsigned char* nonce = sealed.data();
    unsigned char* body = sealed.data() + nonce_size;
    unsigned char* tag = body + plain.size();
    common::random_bytes(nonce, nonce_size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order is: cipher, then nonce length, then key and nonce. The associated data goes in
    // with a null output before the text, and the tag is read only after Final.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                          static_cast<int>(associated_data.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
    if (!ok) return make_error("encryption failed");
    // The prefix lets is_protected tell sealed values from plain ones.
    return std::string(protected_prefix) + common::base64_encode(sealed);
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
    // Text without the prefix is returned as is, so plain and sealed values pass through the same
    // call.
    if (!is_protected(stored)) return std::string(stored);
    auto sealed = common::base64_decode(stored.substr(protected_prefix.size()));
    // Fewer than 28 bytes cannot hold both nonce and tag; exactly 28 opens to an empty text.
    if (!sealed || sealed->size() < nonce_size + tag_size) return std::nullopt;

    auto path = protection_key_path();
    if (!path) return std::nullopt;
    Key key{};
    std::string error;
    // The key is only read here. A missing key makes the value unreadable rather than creating a
    // fresh key that could not open it.
    if (read_key(*path, key, error) != KeyRead::ok) return std::nullopt;

    const std::size_t body_size = sealed->size() - nonce_size - tag_size;
    auto* nonce = reinterpret_cast<unsigned char*>(sealed->data());
    unsigned char* body = nonce + nonce_size;
    unsigned char* tag = body + body_size;
    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The expected tag is set before Final, which checks it against the nonce, body and associated
    // data.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                          static_cast<int>(associated_data.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    // Final fails on any changed byte in the stored value, or on a different key, and the partly
    // decrypted text is then dropped.
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace corvid::platform
