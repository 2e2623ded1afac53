/*
 * Tests the tray and window handlers against a FakeWindow that records every call, queries
 * included, and a CountingLoader that counts settings reads. Each test compares the recorded
 * calls, and where relevant the exit codes or read counts, with the expected ones. No display is
 * needed, as the handlers only see WindowOps.
 */
#include "lib/window_behaviour.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid::lib {
namespace {

using platform::gui::WindowEvent;

// Records every operation; queries answer from its state.
struct FakeWindow : WindowOps {
    // Visible by default, so the first toggle in a test hides the window.
    bool visible = true, minimised = false;
    std::vector<std::string> calls;
    // Queries are recorded too, so a test can check which questions a handler asked, not only what
    // it did.
    bool is_visible() override {
        calls.push_back("is_visible");
        return visible;
    }
    bool is_minimised() override {
        calls.push_back("is_minimised");
        return minimised;
    }
    void show() override {
        calls.push_back("show");
        visible = true;
    }
    void hide() override {
        calls.push_back("hide");
        visible = false;
    }
    void unminimise() override {
        calls.push_back("unminimise");
        minimised = false;
    }
    void focus() override { calls.push_back("focus"); }
};

struct CountingLoader {
    TrayFlags flags;
    int reads = 0;
    // The loader captures this, so the CountingLoader must outlive it; each call adds one read.
    TrayFlagsLoader loader() {
        return [this] {
            ++reads;
            return flags;
        };
    }
};

using Calls = std::vector<std::string>;

TEST(WindowBehaviourTest, ToggleAndSecondLaunchOrders) {
    FakeWindow w;
    MainWindow main = [&] { return &w; };
    toggle_main_window(main);
    EXPECT_EQ(w.calls, (Calls{"is_visible", "hide"}));
    w.calls.clear();
    toggle_main_window(main);
    // The first toggle hid the window, so this one restores, shows and focuses it.
    EXPECT_EQ(w.calls, (Calls{"is_visible", "unminimise", "show", "focus"}));
    w.calls.clear();
    // Set directly because on_second_instance never asks whether the window is visible.
    w.visible = false;
    on_second_instance(main);
    EXPECT_EQ(w.calls, (Calls{"show", "unminimise", "focus"}));

    // The cast makes the lambda return WindowOps*, the type MainWindow expects.
    MainWindow none = [] { return static_cast<WindowOps*>(nullptr); };
    toggle_main_window(none);  // no window: nothing to do, nothing breaks
    on_second_instance(none);
}

TEST(WindowBehaviourTest, OnlyALeftReleaseToggles) {
    FakeWindow w;
    MainWindow main = [&] { return &w; };
    // Every TrayClick except LeftUp; none of them may touch the window.
    for (auto click : {TrayClick::LeftDown, TrayClick::LeftDouble, TrayClick::Right, TrayClick::Middle,
                       TrayClick::Enter, TrayClick::Move, TrayClick::Leave})
        on_tray_icon_event(main, click);
    EXPECT_TRUE(w.calls.empty());
    on_tray_icon_event(main, TrayClick::LeftUp);
    EXPECT_EQ(w.calls, (Calls{"is_visible", "hide"}));
}

TEST(WindowBehaviourTest, MenuItems) {
    struct Case {
        const char* id;
        Calls calls;
        std::vector<int> exits;
    };
    // "Toggle" checks that matching is case-sensitive and "" that an empty id is ignored.
    const Case cases[] = {
        {"toggle", {"is_visible", "hide"}, {}},
        {"quit", {}, {0}},
        {"Toggle", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        std::vector<int> exits;
        on_tray_menu_event([&] { return &w; }, c.id, [&](int code) { exits.push_back(code); });
        EXPECT_EQ(w.calls, c.calls) << c.id;
        EXPECT_EQ(exits, c.exits) << c.id;
    }
}

TEST(WindowBehaviourTest, WindowEvents) {
    struct Case {
        const char* name;
        WindowEvent event;
        bool minimised;
        TrayFlags flags;
        Calls calls;
        bool prevented;
        int reads;
    };
    // Flags read as {minimize_to_tray, close_to_tray}. For example "close_ends": close_to_tray is
    // false, so nothing is hidden, the close is not prevented, and the settings are read once.
    const Case cases[] = {
        {"resize_not_minimised_reads_nothing", WindowEvent::Resized, false, {true, true}, {"is_minimised"}, false, 0},
        {"minimise_to_tray",
         WindowEvent::Resized,
         true,
         {true, false},
         {"is_minimised", "unminimise", "hide"},
         false,
         1},
        {"minimise_stays", WindowEvent::Resized, true, {false, true}, {"is_minimised"}, false, 1},
        {"close_to_tray", WindowEvent::CloseRequested, false, {false, true}, {"hide"}, true, 1},
        {"close_ends", WindowEvent::CloseRequested, false, {true, false}, {}, false, 1},
        {"destroyed", WindowEvent::Destroyed, true, {true, true}, {}, false, 0},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        w.minimised = c.minimised;
        CountingLoader settings{c.flags};
        // A fresh loader per case, so the read count belongs to that case alone.
        EXPECT_EQ(on_window_event(w, c.event, settings.loader()), c.prevented) << c.name;
        EXPECT_EQ(w.calls, c.calls) << c.name;
        EXPECT_EQ(settings.reads, c.reads) << c.name;
    }
}

// The flags are read afresh on each event, so a change between two closes takes effect on the
// second without any reload.
TEST(WindowBehaviourTest, AFlagChangeCountsAtTheNextEvent) {
    FakeWindow w;
    CountingLoader settings{{false, false}};
    EXPECT_FALSE(on_window_event(w, WindowEvent::CloseRequested, settings.loader()));
    settings.flags.close_to_tray = true;
    EXPECT_TRUE(on_window_event(w, WindowEvent::CloseRequested, settings.loader()));
    EXPECT_EQ(settings.reads, 2);
}

}  // namespace
}  // namespace corvid::lib
