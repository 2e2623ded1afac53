#include "sidecar/sidecar_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/paths.h"
#include "common/testing/test_support.h"

namespace corvid::sidecar {
namespace {

TEST(SidecarCommandTest, SidecarIsResolvedBesideTheExecutable) {
    testing::TempDir tmp;
    platform::set_executable_dir_override(tmp.path());
    auto missing = sidecar_path();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((tmp / "corvid-sidecar").string()), std::string::npos);

    testing::write_file(tmp / "corvid-sidecar", "#!/bin/sh\n");
    ::chmod((tmp / "corvid-sidecar").c_str(), 0755);
    auto found = sidecar_path();
    platform::set_executable_dir_override({});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tmp / "corvid-sidecar");
}

}  // namespace
}  // namespace corvid::sidecar
