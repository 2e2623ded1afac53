/*
 * Runs the locator against a temporary runtime folder: distinct files per data folder, mode 0600,
 * rejection of malformed contents, removal only by the matching port, and the fallback path when
 * $XDG_RUNTIME_DIR is unset.
 */
#include "common/serve_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

// Two profiles (data folders) each name their own serve; a file that names
// no port names none, and a serve that moved on keeps its file.
TEST(ServeLocator, EachDataFolderHasAPrivateFileOfItsOwnThatNamesOnlyAPort) {
    corvid::testing::TempDir dir;
    // Saves the caller's value so that the end of the test can restore it. Because the value is
    // copied into a std::string, it survives the setenv below.
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = was ? was : "";
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    const fs::path mine = serve_port_file_for(dir / "a" / "dev.corvid.app");
    const fs::path theirs = serve_port_file_for(dir / "b" / "dev.corvid.app");
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine.parent_path(), dir / "run");
    EXPECT_EQ(read_serve_port(mine), std::nullopt);

    ASSERT_TRUE(write_serve_port(mine, 8766));
    ASSERT_TRUE(write_serve_port(theirs, 9100));
    EXPECT_EQ(read_serve_port(mine), 8766);
    EXPECT_EQ(read_serve_port(theirs), 9100);
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each text must be refused: an empty file, zero (trimmed first), a value past 65535, trailing
    // letters, a sign, and two numbers.
    for (const char* text : {"", "0\n", "65536", "87x", "-1", "8765 8766"}) {
        std::ofstream(mine, std::ios::trunc) << text;
        EXPECT_EQ(read_serve_port(mine), std::nullopt) << text;
    }
    ASSERT_TRUE(write_serve_port(mine, 8767));
    // A stop naming an older port must keep the newer serve's file.
    remove_serve_port(mine, 8766);  // an earlier serve's stop
    EXPECT_EQ(read_serve_port(mine), 8767);
    remove_serve_port(mine, 8767);
    EXPECT_FALSE(fs::exists(mine));

    ::unsetenv("XDG_RUNTIME_DIR");
    // With the variable unset, the file sits in the data folder itself.
    EXPECT_EQ(serve_port_file_for(dir / "a"), dir / "a" / "serve.port");
    if (was) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
}  // namespace corvid::common
