/*
 * Tests for the sidecar's auth tokens and the key that signs them. auth_token_for is checked
 * against fixed HMAC reference values. uuid_v4_text is fed all-ones and all-zero bytes to show
 * which bits it forces, and new_auth_token is checked for format and uniqueness. The key-file
 * tests replace environment lookups through ScopedEnv so that token_key_path resolves under a
 * temporary home. They then check where load_or_create_token_key puts the key, the modes it sets
 * on the file and its folder, and how it treats a damaged file, an over-readable good key and a
 * symlink.
 */
#include "sidecar/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "common/env.h"
#include "common/testing/test_support.h"

namespace corvid::supervisor {
namespace {

namespace fs = std::filesystem;
using corvid::testing::read_file;
using corvid::testing::TempDir;
using corvid::testing::write_file;

// One fixed key text is shared by every test here; the reference tokens in the first test depend
// on it, so changing it breaks that test.
const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(AuthToken, HmacOfUuidAndSecondsUnderTheKeyText) {
    // Reference values from Python's hmac module, the key taken as its 64
    // ASCII bytes.
    EXPECT_EQ(auth_token_for("2f1e7c5a-9b3d-4e8f-a1c2-3d4e5f607182", 1700000000, key),
              "afa7bd67a9581f0b1e15184cce9036816d6d88d3c47b288fcdcca9a9f14a7a69");
    // The same UUID with seconds of zero gives a different token, so the seconds take part in the
    // MAC.
    EXPECT_EQ(auth_token_for("2f1e7c5a-9b3d-4e8f-a1c2-3d4e5f607182", 0, key),
              "b3e3a2279afed3428fca9fed3cd5641a6f6068d4a5613c12bad492ed32c755b7");
}

TEST(AuthToken, UuidHasVersionAndVariantBits) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xff);
    // With all ones, byte 6 comes out as 4f and byte 8 as bf; with all zeros (next case) they are
    // 40 and 80. The version nibble is forced to 4 and the top two bits of byte 8 to binary 10,
    // whatever the input bytes are.
    EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(AuthToken, FreshTokensAreHexAndDiffer) {
    const std::regex hex64("^[0-9a-f]{64}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = new_auth_token(key);
        EXPECT_TRUE(std::regex_match(t, hex64)) << t;
        seen.insert(t);
    }
    // All 50 calls run in quick succession and must still yield distinct tokens.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TokenKey, KeptInThePrivateStateFolderOutsideAppData) {
    TempDir home;
    // Lookups answer only HOME, so XDG_STATE_HOME is absent and the path falls back to
    // HOME/.local/state.
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home.path().string();
        return std::nullopt;
    });
    auto path = token_key_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, home.path() / ".local/state/dev.corvid.app/token-key");

    auto first = load_or_create_token_key(*path);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(is_token_key(*first));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The key file must be readable and writable by its owner only, and its folder must be
    // owner-only too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same key on the next start.
    auto again = load_or_create_token_key(*path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
}

TEST(TokenKey, XdgStateHomeWins) {
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return std::string("/home/u");
        if (name == "XDG_STATE_HOME") return std::string("/srv/state");
        return std::nullopt;
    });
    auto path = token_key_path();
    ASSERT_TRUE(path.ok());
    // When XDG_STATE_HOME is set, HOME is ignored and the app folder sits directly under it,
    // without .local/state.
    EXPECT_EQ(*path, fs::path("/srv/state/dev.corvid.app/token-key"));
}

TEST(TokenKey, ADamagedOrOpenFileIsMended) {
    TempDir dir;
    const fs::path path = dir / "token-key";

    // Not a key: replaced by a fresh one, private.
    write_file(path, "not a key");
    ::chmod(path.c_str(), 0644);
    auto replaced = load_or_create_token_key(path);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_TRUE(is_token_key(*replaced));
    EXPECT_EQ(read_file(path), *replaced);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A good key that others could read: kept, made private.
    write_file(path, key + "\n");
    ::chmod(path.c_str(), 0644);
    auto kept = load_or_create_token_key(path);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, key);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link in the key's place is not followed.
    const fs::path target = dir / "elsewhere";
    write_file(target, key);
    fs::remove(path);
    // The path is now a link to a file holding a valid key. The loader must neither read nor write
    // through it: it puts a regular file with a new key in the link's place and leaves the target
    // untouched.
    fs::create_symlink(target, path);
    auto fresh = load_or_create_token_key(path);
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, key);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(target), key);
}

}  // namespace
}  // namespace corvid::supervisor
