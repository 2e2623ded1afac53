#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "net/upstream.h"

namespace corvid::sidecar {

// Splits an event stream into lines, passes them on (rewriting an absolute
// `endpoint` URL) and records each event's data.
class SseRelay {
public:
    SseRelay(const net::Upstream& up, std::string proxy_origin, std::function<void(std::string_view)> on_data)
        : up_(up), proxy_origin_(std::move(proxy_origin)), on_data_(std::move(on_data)) {}

    // The bytes to pass on for `in`: every complete line; a partial one waits
    // for its end.
    std::string feed(std::string_view in);

    // The end of the stream: its unfinished last line is given back, and an
    // event whose blank line never came is recorded still.
    std::string finish();

private:
    std::string line(const std::string& raw);

    const net::Upstream& up_;
    std::string proxy_origin_;
    std::function<void(std::string_view)> on_data_;
    std::string pending_;
    std::string event_;
    std::string data_;
    bool has_data_ = false;
};

}  // namespace corvid::sidecar
