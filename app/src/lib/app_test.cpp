/*
 * Checks start-up assembly: the order in which services, state, the setup hook and the command
 * handler are registered, and the sidecar auth it starts with. It also checks that the application
 * context is built on a separate thread with a stack of at least 8 MiB, and that an exception
 * while building it ends the process with code 101 and a fixed message on standard error.
 */
#include "lib/app.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace corvid::lib {
namespace {

TEST(StartUp, RegistersInOrder) {
    AppAssembly app = assemble_app({});
    EXPECT_EQ(
        app.registrations,
        (std::vector<std::string>{"service fs", "service updater", "service dialog", "service shell", "service opener",
                                  "service single-instance", "service autostart", "window-event handler",
                                  "state Settings", "state SidecarHandle", "state SidecarAuth", "state ProxyState",
                                  "state HttpInterceptState", "setup hook", "command handler"}));
    // The auth starts with an empty token and the same port as the default settings, 8765.
    const auto& auth = app.app_state->sidecar.auth;
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->snapshot().token, "");
    EXPECT_EQ(auth->snapshot().port, 8765);
    EXPECT_EQ(app.app_state->settings.ws_port, 8765);
}

TEST(StartUp, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
    size_t stack = 0;
    bool other_thread = false;
    const auto main_thread = pthread_self();
    // The builder records its own stack size and thread, since only code running on the new thread
    // can see them.
    AppContext ctx = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(main_thread, pthread_self());
        return build_app_context();
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, size_t(8) * 1024 * 1024);
    EXPECT_EQ(ctx.config.product_name, "Corvid");
}

TEST(StartUpDeathTest, AFailingContextBuildExitsWith101) {
    // The threadsafe style re-executes the test binary for the death test instead of only forking,
    // which matters because build_context_on_thread starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_context_on_thread([]() -> AppContext { throw std::logic_error("bad built-in text"); }),
                ::testing::ExitedWithCode(101),
                "^generated application context panicked during creation: bad built-in text\n$");
}

}  // namespace
}  // namespace corvid::lib
