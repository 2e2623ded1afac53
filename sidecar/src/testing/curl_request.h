#pragma once

// One HTTP request with libcurl, for the sidecar's end-to-end tests: a
// client that is not ours, so what they check is what any client gets.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::testing {

struct Reply {
    long status = 0;  // 0 when no answer came
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    double seconds = 0;
    bool completed = false;  // the whole answer was read
    nlohmann::json js() const { return nlohmann::json::parse(body, nullptr, false); }
};

// `headers` as "Name: value" lines. With `until`, the answer is read only
// until that text arrives (an event stream that stays open).
Reply curl_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                   const std::optional<std::string>& body = std::nullopt, const std::string& until = "",
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

}  // namespace corvid::sidecar::testing
