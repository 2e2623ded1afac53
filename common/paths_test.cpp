/*
 * Checks how the roaming, application-data and profile lookups map environment variables to
 * folders, using table-driven cases run through an environment built from a map. It also checks
 * that looking up the data folder creates nothing, that create_private_dirs makes each missing
 * level with mode 0700, and that creating through a file yields the OS error text.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "common/env.h"
#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

using Vars = std::map<std::string, std::string>;

// A name missing from the map reads as unset. Each test keeps the returned object alive for as
// long as it calls the lookups.
ScopedEnv with_vars(Vars vars) {
    return ScopedEnv([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

struct RoamingCase {
    const char* name;
    Vars vars;
    std::optional<std::string> expected;  // none: "unknown path"
    // Failure output then shows the case's name instead of its fields.
    friend void PrintTo(const RoamingCase& c, std::ostream* os) { *os << c.name; }
};

class RoamingTest : public ::testing::TestWithParam<RoamingCase> {};

// When a folder is expected, the test also checks that app_data_dir adds "dev.corvid.app" to it.
TEST_P(RoamingTest, MapsTheEnvironment) {
    const auto& c = GetParam();
    auto env = with_vars(c.vars);
    auto roaming = roaming_app_data_dir();
    if (!c.expected) {
        ASSERT_FALSE(roaming);
        EXPECT_EQ(roaming.error(), "unknown path");
        return;
    }
    ASSERT_TRUE(roaming) << roaming.error();
    EXPECT_EQ(*roaming, fs::path(*c.expected));
    auto data = app_data_dir();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, fs::path(*c.expected) / "dev.corvid.app");
}

// The cases cover the order APPDATA, XDG_CONFIG_HOME, then HOME/.config. A relative APPDATA or
// XDG_CONFIG_HOME is skipped, and an empty environment gives "unknown path".
INSTANTIATE_TEST_SUITE_P(
    Paths, RoamingTest,
    ::testing::Values(RoamingCase{"appdata_wins", {{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/a"},
                      RoamingCase{"relative_appdata_ignored", {{"APPDATA", "rel"}, {"XDG_CONFIG_HOME", "/x"}}, "/x"},
                      RoamingCase{"xdg_without_appdata", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
                      RoamingCase{"relative_xdg_ignored", {{"XDG_CONFIG_HOME", "x"}, {"HOME", "/h"}}, "/h/.config"},
                      RoamingCase{"home_only", {{"HOME", "/h"}}, "/h/.config"},
                      RoamingCase{"nothing", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProfileCase {
    const char* name;
    Vars vars;
    std::optional<std::string> expected;
    friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, MapsTheEnvironment) {
    const auto& c = GetParam();
    auto env = with_vars(c.vars);
    auto profile = user_profile_dir();
    if (!c.expected) {
        ASSERT_FALSE(profile);
        EXPECT_EQ(profile.error(), "unknown path");
        return;
    }
    ASSERT_TRUE(profile);
    EXPECT_EQ(*profile, fs::path(*c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProfileTest,
    ::testing::Values(ProfileCase{"userprofile_set", {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u"},
                      ProfileCase{"userprofile_unset", {{"HOME", "/h"}}, "/h"},
                      ProfileCase{"neither", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The temporary folder becomes APPDATA, so the data folder is tmp/dev.corvid.app and does not
// exist yet.
TEST(PathsTest, LookupCreatesNothingAndPrivateDirsAre0700) {
    testing::TempDir tmp;
    auto env = with_vars({{"APPDATA", tmp.path().string()}});
    auto data = app_data_dir();
    ASSERT_TRUE(data);
    EXPECT_FALSE(fs::exists(*data));

    // Two levels are missing here, so both the data folder and "nested" are created by this one
    // call.
    auto made = create_private_dirs(*data / "nested");
    ASSERT_TRUE(made) << made.error();
    for (const auto& dir : {*data, *data / "nested"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask keeps only the permission bits, dropping the file-type bits from st_mode.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

// Trace: the stat of tmp/file/sub fails, so the function recurses to tmp/file. That path exists
// but is not a folder, so the call returns the EEXIST text, errno 17 on Linux, before any mkdir.
TEST(PathsTest, CreatingThroughAFileGivesTheOsErrorText) {
    testing::TempDir tmp;
    testing::write_file(tmp / "file", "x");
    auto made = create_private_dirs(tmp / "file" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace corvid::common
