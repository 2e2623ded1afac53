#pragma once

// What the end-to-end tests of the real corvid-sidecar share: the names they
// write, sidecar/tests (the scripted peers and the real MCP packages that
// npm ci sets up there, given by the build as SIDECAR_TESTS_DIR) and free
// ports. A test file takes them all with
// `using namespace corvid::sidecar::testing;`.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/test_support.h"

namespace corvid::sidecar::testing {

namespace common = corvid::common;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvid::testing::TempDir;

inline const std::string tests_dir = SIDECAR_TESTS_DIR;
inline const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

inline unsigned short free_port() { return corvid::testing::free_loopback_port(); }

}  // namespace corvid::sidecar::testing
