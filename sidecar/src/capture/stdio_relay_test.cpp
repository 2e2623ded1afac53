// The stdio relay's closing lines: what passed through it unrecorded.
#include <gtest/gtest.h>

#include "capture/stdio_relay.h"

namespace corvid::sidecar {
namespace {

TEST(StdioRelay, ItsClosingLinesSayWhatWentUnrecordedInAGrammaticalSentenceEach) {
    struct Case {
        const char* name;
        Unrecorded unrecorded;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"one line", {1, {0, 0}, true}, {"stdio: 1 line was not a JSON-RPC message; passed through unrecorded"}},
        {"two lines", {2, {0, 0}, true}, {"stdio: 2 lines were not JSON-RPC messages; passed through unrecorded"}},
        {"the server's message cut short",
         {0, {0, 17825792}, true},
         {"stdio: the server's output ended in the middle of a message (17825792 bytes); passed through unrecorded"}},
        {"one byte of it",
         {0, {0, 1}, true},
         {"stdio: the server's output ended in the middle of a message (1 byte); passed through unrecorded"}},
        {"the client's input ended in a message",
         {0, {42, 0}, true},
         {"stdio: the client's input ended in the middle of a message (42 bytes); passed through unrecorded"}},
        {"the server exited in the client's message",
         {0, {65536, 0}, false},
         {"stdio: the server exited in the middle of a message from the client (65536 bytes so far); not recorded"}},
        {"a message over the line bound",
         {0, {0, 0}, true, 1},
         {"stdio: 1 message was over the 64 MiB line bound; passed on whole, recorded cut"}},
        {"two of them",
         {0, {0, 0}, true, 2},
         {"stdio: 2 messages were over the 64 MiB line bound; passed on whole, recorded cut"}},
        {"a line over it that could not be read",
         {0, {0, 0}, true, 0, 1},
         {"stdio: 1 line was over the 64 MiB line bound with more than 4 MiB outside its large values; passed "
          "through unrecorded"}},
        {"the recording fell behind",
         {0, {0, 0}, true, 0, 0, 1},
         {"stdio: the recording fell more than 64 MiB behind the traffic once; the lines it missed passed through "
          "unrecorded"}},
        {"lines, and both sides cut",
         {3, {10, 20}, true},
         {"stdio: 3 lines were not JSON-RPC messages; passed through unrecorded",
          "stdio: the client's input ended in the middle of a message (10 bytes); passed through unrecorded",
          "stdio: the server's output ended in the middle of a message (20 bytes); passed through unrecorded"}},
    };
    for (const auto& c : cases) EXPECT_EQ(unrecorded_lines(c.unrecorded), c.lines) << c.name;
}

}  // namespace
}  // namespace corvid::sidecar
