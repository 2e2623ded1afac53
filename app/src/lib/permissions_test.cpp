/*
 * Tests the shipped permission set and the file-system scope. It covers the key count per service,
 * exact-text refusal, caller matching on origin and the "main" label, glob cases, and FsScope on a
 * temporary application folder with nested files, a file outside it and symbolic links.
 */
#include "lib/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/testing/test_support.h"

namespace corvid::lib {
namespace {

namespace fs = std::filesystem;

// The fields are a local origin, the window label "main" and the webview label "main", the only
// caller the shipped grants accept.
const Caller main_window{true, "main", "main"};

TEST(Permissions, GrantsTheListedKeysByService) {
    auto keys = granted_keys();
    EXPECT_EQ(keys.size(), 124u);
    EXPECT_EQ(page_permissions().allowed_count(), 124u);
    std::set<std::string_view> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), 124u);
    std::map<std::string, int> per_service;
    for (auto k : keys) {
        ASSERT_EQ(k.rfind("plugin:", 0), 0u) << k;
        // The service name is the text between the 7-character "plugin:" prefix and '|'. For
        // "plugin:app|version", '|' is at 10, which gives substr(7, 3) == "app".
        per_service[std::string(k.substr(7, k.find('|') - 7))]++;
    }
    const std::map<std::string, int> expected{
        {"app", 8},       {"dialog", 3}, {"event", 4}, {"fs", 24},     {"image", 5},   {"menu", 22},  {"path", 8},
        {"resources", 1}, {"shell", 1},  {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_service, expected);
    for (auto k : {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "plugin:dialog|open",
                   "plugin:fs|read_text_file", "plugin:fs|write_file", "plugin:shell|spawn", "plugin:window|title"})
        EXPECT_TRUE(page_permissions().check(k, main_window).ok()) << k;
}

TEST(Permissions, RefusesWhatIsNotGrantedNamingTheKey) {
    // These cover commands not in the list, unlisted services, a trailing space, a capital letter,
    // a different prefix and an empty command. All of them must fail as plain text mismatches.
    for (auto k : {"plugin:window|close", "plugin:window|set_title", "plugin:window|hide",
                   "plugin:webview|create_webview_window", "plugin:app|app_hide", "plugin:opener|open_url",
                   "plugin:autostart|enable", "plugin:shell|open", "plugin:fs|read_text_file ", "plugin:Event|listen",
                   "core:event|listen", "plugin:event|"}) {
        auto r = page_permissions().check(k, main_window);
        ASSERT_FALSE(r.ok()) << k;
        // The message says "not allowed" rather than "denied" because none of these keys appears
        // in a matching denial.
        EXPECT_EQ(r.error(), std::string(k) + " not allowed");
    }
}

TEST(Permissions, OnlyTheAppsOwnPageInTheMainWindow) {
    // The callers tried here are another label, empty labels, a page not of the local origin and a
    // label that only starts with "main". The pattern "main" has no star, so "mainx" does not
    // match.
    EXPECT_FALSE(page_permissions().check("plugin:app|version", Caller{true, "other", "other"}).ok());
    EXPECT_FALSE(page_permissions().check("plugin:app|version", Caller{true, "", ""}).ok());
    EXPECT_FALSE(page_permissions().check("plugin:app|version", Caller{false, "main", "main"}).ok());
    EXPECT_FALSE(page_permissions().check("plugin:app|version", Caller{true, "mainx", "mainx"}).ok());
}

TEST(Permissions, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    for (auto c : {Case{"main", "main", true}, Case{"main", "mai", false}, Case{"main", "main2", false},
                   Case{"*", "", true}, Case{"m*", "main", true}, Case{"*n", "main", true}, Case{"m?in", "main", true},
                   Case{"m*x", "main", false}, Case{"*a*n", "main", true}, Case{"", "", true}, Case{"", "a", false}})
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

class FsScopeTest : public ::testing::Test {
protected:
    // The layout puts a direct entry and a nested file inside the scope and a secret file beside
    // the scope folder, so escapes have something real to reach.
    void SetUp() override {
        appdata = tmp.path() / "dev.corvid.app";
        fs::create_directories(appdata / "aggregator");
        testing::write_file(appdata / "config.json", "{}");
        testing::write_file(appdata / "aggregator" / "docker-compose.yml", "x");
        testing::write_file(tmp.path() / "secret.txt", "s");
    }
    testing::TempDir tmp;
    fs::path appdata;
};

TEST_F(FsScopeTest, AdmitsTheFolderAndItsDirectEntriesOnly) {
    FsScope scope(appdata);
    struct Case {
        std::string path;
        bool admitted;
    };
    // "not-there-yet.json" passes because a tail that does not exist is kept as given.
    // "aggregator/.." and "." collapse back to direct entries. The nested file, anything reached
    // through "..", and a sibling whose name starts with the root's name are all refused.
    const std::vector<Case> cases{
        {appdata.string(), true},
        {(appdata / "config.json").string(), true},
        {(appdata / "not-there-yet.json").string(), true},
        {"config.json", true},
        {(appdata / "aggregator" / ".." / "config.json").string(), true},
        {(appdata / "." / "config.json").string(), true},
        {(appdata / "aggregator" / "docker-compose.yml").string(), false},
        {(appdata / ".." / "secret.txt").string(), false},
        {(appdata / ".." / "x").string(), false},
        {appdata.string() + "-evil/config.json", false},
        {"../secret.txt", false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(scope.admit(c.path).ok(), c.admitted) << c.path;
    EXPECT_EQ(scope.admit("/etc/passwd").error(), "forbidden path: /etc/passwd");
}

TEST_F(FsScopeTest, SymbolicLinksAreFollowedBeforeMatching) {
    // The links include one to the outside secret, one from inside to the temporary folder itself,
    // and one to an entry inside the scope.
    fs::create_symlink(tmp.path() / "secret.txt", appdata / "out.txt");
    fs::create_directory_symlink(tmp.path(), appdata / "up");
    fs::create_symlink(appdata / "config.json", appdata / "alias.json");
    FsScope scope(appdata);
    EXPECT_FALSE(scope.admit((appdata / "out.txt").string()).ok());
    EXPECT_FALSE(scope.admit((appdata / "up").string()).ok());
    EXPECT_FALSE(scope.admit((appdata / "up" / "secret.txt").string()).ok());
    auto alias = scope.admit((appdata / "alias.json").string());
    ASSERT_TRUE(alias.ok());
    // An admitted link comes back as its resolved target, not as the link path.
    EXPECT_EQ(*alias, fs::canonical(appdata / "config.json"));

    // The scope's own folder reached through a link is still the scope.
    fs::create_directory_symlink(appdata, tmp.path() / "link-to-appdata");
    // The root given through a link is normalised to the real folder, so real paths inside it pass
    // and the sibling secret still fails.
    FsScope through_link(tmp.path() / "link-to-appdata");
    EXPECT_TRUE(through_link.admit((appdata / "config.json").string()).ok());
    EXPECT_FALSE(through_link.admit((tmp.path() / "secret.txt").string()).ok());
}

}  // namespace
}  // namespace corvid::lib
