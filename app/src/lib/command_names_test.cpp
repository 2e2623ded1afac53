// The dispatcher's list of names against the page's typed command map
// (frontend/src/bridge/commands.ts, read from the source tree): a name
// added on one side only fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "lib/dispatch.h"

namespace corvid::lib {
namespace {

// The members of `export interface CommandMap { … }`.
std::set<std::string> page_command_names(const std::string& source) {
    std::set<std::string> names;
    const auto start = source.find("export interface CommandMap {");
    if (start == std::string::npos) return names;
    std::istringstream in(source.substr(start));
    std::string line;
    std::getline(in, line);  // the opening line
    const std::regex member(R"(^  ([a-z_][a-z0-9_]*)\s*:)");
    while (std::getline(in, line) && line != "}") {
        std::smatch m;
        if (std::regex_search(line, m, member)) names.insert(m[1]);
    }
    return names;
}

// The back end's commands that the page does not call yet, so its map does
// not type them; each may be added there at any time.
const std::set<std::string> not_yet_typed_by_the_page = {
    "restart_app",    "aggregator_compose_running",
    "import_trace",   "check_for_updates",
    "test_pipeline",  "intercept_start",
    "intercept_stop",
};

TEST(CommandNames, TheDispatcherAndThePageNameTheSameCommands) {
    std::ifstream file(CORVID_COMMANDS_TS);
    ASSERT_TRUE(file) << "cannot read " << CORVID_COMMANDS_TS;
    std::stringstream text;
    text << file.rdbuf();
    const std::set<std::string> page = page_command_names(text.str());
    ASSERT_FALSE(page.empty()) << "no CommandMap in " << CORVID_COMMANDS_TS;

    std::set<std::string> dispatcher;
    for (const auto& row : command_table()) dispatcher.emplace(row.name);

    for (const auto& name : page)
        EXPECT_TRUE(dispatcher.count(name)) << name << " is in commands.ts but not in the dispatcher's list";
    for (const auto& name : dispatcher) {
        if (page.count(name) || not_yet_typed_by_the_page.count(name)) continue;
        ADD_FAILURE() << name << " is in the dispatcher's list but not in commands.ts";
    }
    for (const auto& name : not_yet_typed_by_the_page)
        EXPECT_TRUE(dispatcher.count(name)) << name << " is no command of the dispatcher";
}

TEST(CommandNames, TheMapIsReadMemberByMember) {
    const std::string source = R"(type NoArgs = Record<string, never>;

export interface CommandMap {
  get_settings: { args: NoArgs; result: Settings };
  export_trace: {
    args: { payload: string; format: "jsonl" | "otel"; defaultName: string };
    result: null;
  };
  // Commands whose callers arrive later.
  stop_proxy: { args: NoArgs; result: unknown };
}

export interface EventMap {
  "sidecar-dead": { reason: string };
}
)";
    EXPECT_EQ(page_command_names(source), (std::set<std::string>{"get_settings", "export_trace", "stop_proxy"}));
}

}  // namespace
}  // namespace corvid::lib
