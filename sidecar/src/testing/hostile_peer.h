#pragma once

// The end-to-end tests' hostile HTTP peers (sidecar/tests/hostile_http.mjs)
// and the measure of what they cost the sidecar: its peak resident size.

#include <sys/types.h>

#include <cstddef>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/test_support.h"
#include "testing/e2e_setup.h"

namespace corvid::sidecar::testing {

// What a hostile peer sends: four times the most a reader may grow by.
inline constexpr std::size_t hostile_bytes = 256u << 20;
inline constexpr long growth_bound_kib = 64 << 10;

// The peak resident size of a running process, in KiB (-1 once it is gone).
inline long peak_kib(pid_t pid) { return corvid::testing::proc_status_kib(pid, "VmHWM"); }

// POSTs to `url` a body whose first chunk line goes on for `bytes` bytes
// (0: a small JSON body): {"answer", "sent", "error"} as the peer saw them.
inline json post_from_hostile_peer(const std::string& url, std::size_t bytes) {
    auto out = common::run_to_completion(
        {"node", {"hostile_http.mjs", "post", url, std::to_string(bytes)}, {}, tests_dir}, std::chrono::seconds(60));
    if (!out) return json{{"error", out.error()}};
    json got = json::parse(out->stdout_bytes, nullptr, false);
    return got.is_object() ? got : json{{"error", "no answer: " + out->stdout_bytes + out->stderr_bytes}};
}

}  // namespace corvid::sidecar::testing
