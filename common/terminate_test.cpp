/*
 * Tests kill_by_image_name on copies of the helper program placed in temporary folders, so only
 * processes started here share the image name. The parameterised test starts two copies in
 * separate folders, kills by name in one folder and checks that only that copy ends by SIGKILL,
 * both while its file exists and after it is removed. The second test runs a copy in "kill" mode,
 * so the caller of the kill shares the name and folder, and checks that it survives while the
 * sleeping copy dies.
 */
#include "common/terminate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/process.h"
#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

using namespace std::chrono_literals;

// A folder of our own holding a copy of the helper under the sidecar's name,
// so these tests never touch the sidecars of build/bin/ or of other runs.
struct SidecarFolder {
    testing::TempDir dir;
    fs::path exe = dir / "corvid-sidecar";
    SidecarFolder() { fs::copy_file(TERMINATE_TEST_HELPER, exe); }
};

// Polls the events in 50 ms steps until a Terminated event or the limit, returning its signal, or
// -1 when it ended without one; nullopt comes back when the limit passes or when recv_for gives
// nothing without timing out.
std::optional<int> signal_when_ended(EventChannel& events, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool timed_out = false;
        auto e = events.recv_for(50ms, &timed_out);
        if (!e && !timed_out) return std::nullopt;
        if (e && e->kind == ProcessEvent::Kind::Terminated) return e->signal ? e->signal : -1;
    }
    return std::nullopt;
}

struct ImageCase {
    const char* name;
    bool delete_file_after_start;  // a leftover whose file was rebuilt or removed
    friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
};

class KillByImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(KillByImageTest, EndsOnlyTheOneInTheProgramFolder) {
    SidecarFolder ours, other;
    auto victim = spawn(Command{ours.exe.string(), {"sleep"}, {}, {}});
    auto bystander = spawn(Command{other.exe.string(), {"sleep"}, {}, {}});
    ASSERT_TRUE(victim && bystander);
    std::this_thread::sleep_for(100ms);  // let both exec
    if (GetParam().delete_file_after_start) fs::remove(ours.exe);

    auto killed = kill_by_image_name("corvid-sidecar", ours.dir.path());
    EXPECT_EQ(killed, std::vector<pid_t>{victim->child->pid()});
    EXPECT_EQ(signal_when_ended(*victim->events, 5s), SIGKILL);
    EXPECT_FALSE(signal_when_ended(*bystander->events, 300ms)) << "the other install was hit";
    (void)bystander->child->kill();
}

INSTANTIATE_TEST_SUITE_P(Terminate, KillByImageTest,
                         ::testing::Values(ImageCase{"running", false}, ImageCase{"file_deleted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminateTest, SparesTheCallingProcessOfTheSameName) {
    SidecarFolder folder;
    auto victim = spawn(Command{folder.exe.string(), {"sleep"}, {}, {}});
    ASSERT_TRUE(victim);
    std::this_thread::sleep_for(100ms);
    auto caller = run_to_completion(Command{folder.exe.string(), {"kill"}, {}, {}}, 10s);
    ASSERT_TRUE(caller) << caller.error();
    EXPECT_EQ(caller->code, 0);
    // The helper prints only after kill_by_image_name returns, so this output shows the caller was
    // spared, and the count 1 shows the sleeping copy was the one signalled.
    EXPECT_EQ(caller->stdout_bytes, "survived 1\n");
    EXPECT_EQ(signal_when_ended(*victim->events, 5s), SIGKILL);
}

}  // namespace
}  // namespace corvid::common
