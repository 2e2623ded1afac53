#pragma once

// A sidecar API pointed at a test server, with a sender that records each
// request's time limit and may shrink the limit by a time scale before the
// real client sends it.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/sidecar_http.h"
#include "common/testing/test_http_server.h"

namespace corvid::commands::testing {

class RecordingApi {
public:
    explicit RecordingApi(std::uint16_t port, std::string token = "tok-1") {
        api_.auth = std::make_shared<supervisor::SidecarAuth>();
        api_.auth->replace(std::move(token), port);
        api_.sender = [this](const common::HttpRequest& request) {
            common::HttpRequest sent = request;
            {
                std::lock_guard lock(mutex_);
                timeouts_.push_back(request.timeout);
                sent.timeout = request.timeout / divisor_;
            }
            return common::http_send(sent);
        };
    }

    const SidecarApi& api() const { return api_; }
    // The real wait is the requested limit divided by this.
    void set_time_divisor(int divisor) {
        std::lock_guard lock(mutex_);
        divisor_ = divisor;
    }
    std::vector<std::chrono::milliseconds> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }

private:
    SidecarApi api_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> timeouts_;
    int divisor_ = 1;
};

}  // namespace corvid::commands::testing
