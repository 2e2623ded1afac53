/*
 * These tests drive the tray through the `gdbus` command-line tool while the test thread's own
 * GLib main context serves the tray's D-Bus objects. The fixture builds a tray with a two-item
 * menu, a 2×1 icon and callbacks that count left clicks and record the ids of clicked menu items,
 * and it skips when no session bus address is set. The tests check the dbusmenu layout and events,
 * the StatusNotifierItem properties and the icon's byte order, and that an icon whose bytes do not
 * fill its size is refused.
 */
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/process.h"

namespace corvid::platform {
namespace {

using namespace std::chrono_literals;

// Runs gdbus against our own bus name while our main context serves it.
std::string gdbus(const std::vector<std::string>& args) {
    // The tray is served by this same thread, so gdbus's call can only be answered if pending
    // main-context work keeps running. For up to 10 s the loop therefore drains that work, then
    // waits at most 10 ms for a process event.
    auto spawned = common::spawn(common::Command{"gdbus", args, {}, {}});
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    if (!spawned) return {};
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Non-blocking iterations until nothing is pending; without them the tray would never
        // reply and gdbus would hang until the deadline.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        bool timed_out = false;
        auto e = spawned->events->recv_for(10ms, &timed_out);
        // No event and no timeout means the event channel has closed, so the loop ends. A plain
        // timeout just goes round again.
        if (!e && !timed_out) break;
        // The text of every event except Terminated is appended with a newline. The result
        // therefore holds all of gdbus's printed lines in arrival order.
        if (e && e->kind != common::ProcessEvent::Kind::Terminated) out += e->text + "\n";
    }
    return out;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well, so no test here runs without a session
        // bus.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
        TrayConfig config;
        config.id = "main-tray";
        config.tooltip = "Corvid";
        config.icon_width = 2;
        config.icon_height = 1;
        // 2 × 1 pixels × 4 bytes = 8 bytes, the size create_tray checks against.
        config.icon_rgba = {1, 2, 3, 4, 5, 6, 7, 8};
        config.menu = {{"toggle", "Show / Hide"}, {"quit", "Exit Corvid"}};
        config.on_left_click = [this] { ++left_clicks; };
        config.on_menu_item = [this](const std::string& id) { items.push_back(id); };
        std::string error;
        tray = create_tray(std::move(config), &error);
        ASSERT_TRUE(tray) << error;
        ASSERT_FALSE(tray->bus_name().empty());
    }

    // Builds `gdbus call --session --dest <bus name> --object-path P --method M -- args…`. The
    // `--` keeps arguments such as "-1" from being taken as gdbus options.
    std::string call(const std::string& path, const std::string& method, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"call",     "--session", "--dest", tray->bus_name(), "--object-path", path,
                                         "--method", method,      "--"};
        argv.insert(argv.end(), args.begin(), args.end());
        return gdbus(argv);
    }

    std::unique_ptr<Tray> tray;
    int left_clicks = 0;
    std::vector<std::string> items;
};

TEST_F(TrayTest, MenuLayoutAndClicks) {
    const auto layout = call("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
    EXPECT_NE(layout.find("'label': <'Show / Hide'>"), std::string::npos) << layout;
    EXPECT_NE(layout.find("'label': <'Exit Corvid'>"), std::string::npos) << layout;

    // Menu item ids follow the menu's order from 1, so item 2 is "quit" and item 1 is "toggle".
    // The "hovered" event on item 1 records nothing, which leaves exactly two entries.
    call("/MenuBar", "com.canonical.dbusmenu.Event", {"2", "clicked", "<int32 0>", "0"});
    call("/MenuBar", "com.canonical.dbusmenu.Event", {"1", "clicked", "<int32 0>", "0"});
    call("/MenuBar", "com.canonical.dbusmenu.Event", {"1", "hovered", "<int32 0>", "0"});
    EXPECT_EQ(items, (std::vector<std::string>{"quit", "toggle"}));

    call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
    // ContextMenu must not reach on_left_click, so only Activate counts and left_clicks ends at 1.
    call("/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", {"0", "0"});  // a right click
    EXPECT_EQ(left_clicks, 1);
}

TEST_F(TrayTest, ItemPropertiesCarryTheIconAndTooltip) {
    const auto all =
        call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
    EXPECT_NE(all.find("'ItemIsMenu': <false>"), std::string::npos) << all;
    EXPECT_NE(all.find("'Id': <'main-tray'>"), std::string::npos) << all;
    EXPECT_NE(all.find("'Corvid'"), std::string::npos) << all;
    // RGBA 1 2 3 4 | 5 6 7 8 becomes ARGB 4 1 2 3 | 8 5 6 7.
    EXPECT_NE(all.find("[(2, 1, [byte 0x04, 0x01, 0x02, 0x03, 0x08, 0x05, 0x06, 0x07])]"), std::string::npos) << all;
}

// 16 × 16 pixels need 16 × 16 × 4 = 1024 bytes; 10 are given, so creation fails with the size
// error.
TEST(TrayConfigTest, AnIconThatDoesNotMatchItsSizeIsRefused) {
    TrayConfig config;
    config.icon_width = 16;
    config.icon_height = 16;
    config.icon_rgba.assign(10, 0);
    std::string error;
    EXPECT_FALSE(create_tray(std::move(config), &error));
    EXPECT_EQ(error, "the tray icon's image does not match its size");
}

}  // namespace
}  // namespace corvid::platform
