/*
 * Checks the secret sealing against a key file kept inside a temporary folder. The fixture's
 * environment points XDG_DATA_HOME and HOME there, so each fixture test starts with no key and
 * never touches the user's. The tests cover a round trip and the key's permissions, reading
 * without creating a key, altered or foreign texts opening to nothing, a damaged key being left
 * untouched, and the missing path when no absolute base is set.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "common/env.h"
#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

namespace fs = std::filesystem;

class DataProtectionTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // The lookup answers only the two variables the key path depends on. Every other name reads as
    // unset, so the variables of the machine running the tests cannot leak in.
    common::ScopedEnv env{[this](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return (dir / "data").string();
        if (name == "HOME") return (dir / "home").string();
        return std::nullopt;
    }};

    // The path the key should have with XDG_DATA_HOME set: the data folder, the application
    // identifier, then keys/settings.key. The tests check it on disk rather than through
    // protection_key_path.
    fs::path key_path() { return dir / "data/dev.corvid.app/keys/settings.key"; }
};

TEST_F(DataProtectionTest, SealsAndOpensWithAPrivateKeyMadeOnce) {
    EXPECT_FALSE(fs::exists(key_path()));
    auto sealed = protect_secret("sk-live-123");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected(*sealed));
    // The plain secret must appear nowhere in the sealed text.
    EXPECT_EQ(sealed->find("sk-live-123"), std::string::npos);
    EXPECT_EQ(unprotect_secret(*sealed), "sk-live-123");

    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    // The 0777 mask keeps only the permission bits: owner read and write for the key file, and
    // owner-only entry for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second secret uses the same key; the nonce makes the texts differ.
    const std::string key = testing::read_file(key_path());
    auto again = protect_secret("sk-live-123");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
    EXPECT_EQ(testing::read_file(key_path()), key);
    // An empty stored text carries no prefix, so it reads as a clear secret and comes back empty.
    // Sealing an empty secret also round-trips.
    EXPECT_EQ(unprotect_secret(""), "");
    EXPECT_EQ(unprotect_secret(*protect_secret("")), "");
}

TEST_F(DataProtectionTest, PlainTextReadsAsItStands) {
    EXPECT_EQ(unprotect_secret("an old plain key"), "an old plain key");
    EXPECT_FALSE(fs::exists(key_path())) << "reading never makes a key";
}

TEST_F(DataProtectionTest, WhatCannotBeOpenedIsNothing) {
    auto sealed = protect_secret("secret");
    ASSERT_TRUE(sealed);
    std::string altered = *sealed;
    // A character well inside the text: near the end, base64's padding bits
    // may carry no data at all.
    const std::size_t mid =
        std::string(protected_prefix).size() + (altered.size() - std::string(protected_prefix).size()) / 2;
    // Swapping 'A' and 'B' always changes the character, so the opened text can no longer pass the
    // check.
    altered[mid] = altered[mid] == 'A' ? 'B' : 'A';
    EXPECT_EQ(unprotect_secret(altered), std::nullopt);
    EXPECT_EQ(unprotect_secret(std::string(protected_prefix) + "not base64!"), std::nullopt);

    fs::remove(key_path());
    // With the key file gone the text cannot be opened, and reading makes no new key in its place.
    EXPECT_EQ(unprotect_secret(*sealed), std::nullopt);
    // A new key does not open what the old one sealed.
    ASSERT_TRUE(protect_secret("other"));
    EXPECT_EQ(unprotect_secret(*sealed), std::nullopt);
}

TEST_F(DataProtectionTest, ADamagedKeyIsNeverReplaced) {
    ASSERT_TRUE(protect_secret("x"));
    // "short" cannot be a key. Sealing must fail with an error naming the damage and leave the
    // file exactly as it is.
    testing::write_file(key_path(), "short");
    auto sealed = protect_secret("y");
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("damaged"), std::string::npos) << sealed.error();
    EXPECT_EQ(testing::read_file(key_path()), "short");
}

TEST(DataProtectionPath, NeedsAnAbsoluteBase) {
    // With neither variable set there is no absolute base, so there is no key path and sealing
    // fails too.
    common::ScopedEnv env([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    auto p = protection_key_path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "unknown path");
    EXPECT_FALSE(protect_secret("x"));
}

}  // namespace
}  // namespace corvid::platform
