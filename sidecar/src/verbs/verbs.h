#pragma once

// The verbs of corvid-sidecar, one per file; main() picks one by the first
// argument. Each takes the arguments after the verb and gives the exit code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

using Args = std::vector<std::string>;

int serve_verb(const Args& args);
int get_traces_verb(const Args& args);
int test_pipeline_verb(const Args& args);
int get_sidecar_path_verb(const Args& args);
int stdio_verb(const Args& args);
int http_verb(const Args& args);
int discover_verb(const Args& args);
int call_tool_verb(const Args& args);
int scan_verb(const Args& args);

// The one-shot verbs' answers.

// {"ok","traces","count","error"}: the newest `limit` records of the store
// at `db`, oldest first. Never creates the file.
nlohmann::json get_traces(const std::filesystem::path& db, std::uint32_t limit);

// {"path": the real path of this executable}.
nlohmann::json get_sidecar_path();

// Posts `count` request/response pairs of test traffic to /inject of the
// serve sidecar on `port`: {"ok","injected","pairs","error"}.
nlohmann::json test_pipeline(unsigned short port, std::uint32_t count);

}  // namespace corvid::sidecar
