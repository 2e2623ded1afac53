#pragma once

// The end-to-end tests' hostile HTTP peers (sidecar/tests/hostile_http.mjs)
// and the measure of what they cost the sidecar: its peak resident size.

#include <sys/types.h>

#include <cctype>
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

// How a hostile peer's request goes on.
enum class Overlong {
    chunk_line,  // its first chunk line goes on for the bytes (0: a small JSON body instead)
    body,        // a body of the bytes, said so by its Content-Length
};

// POSTs to `url` a request that goes on for `bytes` bytes, sent until the
// server ends the connection: {"answer", "sent", "error", "closed"} as the
// peer saw them.
inline json post_from_hostile_peer(const std::string& url, std::size_t bytes, Overlong how = Overlong::chunk_line) {
    const char* mode = how == Overlong::body ? "post-body" : "post";
    auto out = common::run_to_completion(
        {"node", {"hostile_http.mjs", mode, url, std::to_string(bytes)}, {}, tests_dir}, std::chrono::seconds(60));
    if (!out) return json{{"error", out.error()}};
    json got = json::parse(out->stdout_bytes, nullptr, false);
    return got.is_object() ? got : json{{"error", "no answer: " + out->stdout_bytes + out->stderr_bytes}};
}

// Whether `answer` is a whole HTTP answer: its head, and as many bytes
// after it as its Content-Length says.
inline bool whole_answer(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = answer.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const std::size_t length = std::stoul(head.substr(at + 17));
    return answer.size() == end + 4 + length;
}

}  // namespace corvid::sidecar::testing
