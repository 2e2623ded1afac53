/*
 * Tests the autostart entry against a temporary folder. It covers the entry's path from
 * XDG_CONFIG_HOME or HOME, enabling and disabling in any order, and the Exec line for an
 * installation with a `current` symlink. It also covers the quoting of special characters and the
 * refusal of a line break. ScopedEnv answers environment lookups from a lambda for the test's
 * duration, so entries are written under the temporary folder.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "common/env.h"
#include "common/testing/test_support.h"

namespace corvid::platform {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryComesAndGoes) {
    testing::TempDir dir;
    // HOME is set too, to show that an absolute XDG_CONFIG_HOME wins over it.
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (dir / "config").string();
        if (name == "HOME") return (dir / "home").string();
        return std::nullopt;
    });
    auto path = autostart_entry_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "config/autostart/Corvid.desktop");
    EXPECT_FALSE(autostart_enabled());
    // Removing before any entry exists must succeed.
    ASSERT_TRUE(disable_autostart()) << "no entry is no error";

    ASSERT_TRUE(enable_autostart());
    EXPECT_TRUE(autostart_enabled());
    const std::string text = testing::read_file(*path);
    const auto exe = fs::read_symlink("/proc/self/exe").string();
    // The Exec line must name the running test binary, quoted.
    EXPECT_NE(text.find("Exec=\"" + exe + "\"\n"), std::string::npos) << text;
    ASSERT_TRUE(enable_autostart()) << "enabling twice is fine";

    ASSERT_TRUE(disable_autostart());
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(fs::exists(*path));
}

TEST(Autostart, AnInstallThatUpdatesItselfStartsItsCurrentVersion) {
    testing::TempDir dir;
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (dir / "config").string();
        return std::nullopt;
    });
    const fs::path root = dir / "R";
    fs::create_directories(root / "versions/0.3.0");
    testing::write_file(root / "versions/0.3.0/corvid", "");
    // `current` is a relative symlink to versions/0.3.0, so root/current/corvid and the path given
    // below are the same file.
    fs::create_directory_symlink("versions/0.3.0", root / "current");
    // The versioned path goes in, and the entry must name the `current` link instead.
    ASSERT_TRUE(enable_autostart_for(root / "versions/0.3.0/corvid"));
    const std::string text = testing::read_file(dir / "config/autostart/Corvid.desktop");
    EXPECT_NE(text.find("Exec=\"" + (root / "current/corvid").string() + "\"\n"), std::string::npos) << text;

    // A version that is not the current one (an older folder) starts itself.
    fs::create_directories(root / "versions/0.2.0");
    testing::write_file(root / "versions/0.2.0/corvid", "");
    // A version that `current` does not point to is written as given.
    ASSERT_TRUE(enable_autostart_for(root / "versions/0.2.0/corvid"));
    EXPECT_NE(testing::read_file(dir / "config/autostart/Corvid.desktop")
                  .find("Exec=\"" + (root / "versions/0.2.0/corvid").string() + "\"\n"),
              std::string::npos);
}

TEST(Autostart, FallsBackToHome) {
    common::ScopedEnv env([](std::string_view name) -> std::optional<std::string> {
        // The relative XDG_CONFIG_HOME is ignored, so HOME's .config is used.
        if (name == "XDG_CONFIG_HOME") return "relative/not/allowed";
        if (name == "HOME") return "/home/someone";
        return std::nullopt;
    });
    EXPECT_EQ(*autostart_entry_path(), "/home/someone/.config/autostart/Corvid.desktop");
}

TEST(Autostart, ExecLineQuotesSpecialCharacters) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/corvid/corvid", R"(Exec="/opt/corvid/corvid")"},
        {"/opt/my apps/corvid", R"(Exec="/opt/my apps/corvid")"},
        {"/opt/$HOME/100%/co\"r`v\\id", R"(Exec="/opt/\\$HOME/100%%/co\\"r\\`v\\\\id")"},
    };
    for (const auto& c : cases) {
        auto text = autostart_entry_text(c.path);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(std::string(c.exec) + "\n"), std::string::npos) << *text;
    }
    // A path with a newline gets no entry text at all.
    EXPECT_FALSE(autostart_entry_text("/opt/bad\nname"));
}

}  // namespace
}  // namespace corvid::platform
