/*
 * Checks that sidecar_path looks only in the overridden executable folder and names the path it
 * tried when the file is absent. It also checks that add_url_flag and add_relay_options keep user
 * information and queries off the command line while passing the whole URL through the
 * environment.
 */
#include "sidecar/sidecar_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/paths.h"
#include "common/testing/test_support.h"

namespace corvid::supervisor {
namespace {

TEST(SidecarCommandTest, SidecarIsResolvedBesideTheExecutable) {
    testing::TempDir tmp;
    common::set_executable_dir_override(tmp.path());
    auto missing = sidecar_path();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((tmp / "corvid-sidecar").string()), std::string::npos);

    testing::write_file(tmp / "corvid-sidecar", "#!/bin/sh\n");
    ::chmod((tmp / "corvid-sidecar").c_str(), 0755);
    auto found = sidecar_path();
    // Reset before the assertions that follow, so their failure cannot leave the override in place
    // for later tests.
    common::set_executable_dir_override({});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tmp / "corvid-sidecar");
}

TEST(SidecarCommandTest, UrlsWithCredentialsGoWholeInTheEnvironmentAndBareOnTheLine) {
    struct Case {
        const char* url;
        const char* on_line;
        bool in_env;
    };
    const Case cases[] = {
        {"https://u:p@host/mcp?key=K", "https://host/mcp", true},
        {"https://host/mcp?key=K", "https://host/mcp", true},
        {"https://token@host:8443/mcp", "https://host:8443/mcp", true},
        {"https://host/mcp", "https://host/mcp", false},
        {"http://127.0.0.1:3001/", "http://127.0.0.1:3001/", false},
        {"https://host/mcp#frag", "https://host/mcp#frag", false},
    };
    for (const auto& c : cases) {
        common::Command command;
        add_url_flag(command, "--upstream", sidecar_protocol::upstream_url_env, c.url);
        EXPECT_EQ(command.args, (std::vector<std::string>{"--upstream", c.on_line})) << c.url;
        if (c.in_env) {
            ASSERT_EQ(command.env.size(), 1u) << c.url;
            EXPECT_EQ(command.env[0].first, "CRVD_UPSTREAM_URL");
            EXPECT_EQ(command.env[0].second, c.url);
        } else {
            EXPECT_TRUE(command.env.empty()) << c.url;
        }
    }
    // The relay's URL takes the same rule, beside its key.
    common::Command relay;
    SidecarSettings settings;
    settings.aggregator_url = "https://agg.example/team?k=secret";
    settings.aggregator_api_key = "key-1";
    add_relay_options(relay, settings);
    EXPECT_EQ(relay.args, (std::vector<std::string>{"--relay-url", "https://agg.example/team"}));
    // The URL entry comes before the key, in the order add_relay_options adds them.
    EXPECT_EQ(relay.env,
              (std::vector<std::pair<std::string, std::string>>{{"CRVD_RELAY_URL", "https://agg.example/team?k=secret"},
                                                                {"CRVD_RELAY_API_KEY", "key-1"}}));
}

}  // namespace
}  // namespace corvid::supervisor
