#include "capture/sse_relay.h"

#include "capture/proxy_rules.h"

namespace corvid::sidecar {

std::string SseRelay::feed(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        auto nl = in.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(in);
            break;
        }
        pending_.append(in.substr(0, nl + 1));
        in.remove_prefix(nl + 1);
        out += line(pending_);
        pending_.clear();
    }
    return out;
}

std::string SseRelay::finish() {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (!data_.empty()) on_data_(data_);
    return rest;
}

std::string SseRelay::line(const std::string& raw) {
    std::string_view l = raw;
    std::string_view eol = "\n";
    l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') {
        l.remove_suffix(1);
        eol = "\r\n";
    }
    if (l.empty()) {
        if (has_data_) on_data_(data_);
        data_.clear();
        has_data_ = false;
        event_.clear();
        return raw;
    }
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") event_ = value;
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
        if (event_ == "endpoint") {
            std::string rewritten = rewrite_endpoint(value, up_, proxy_origin_);
            if (rewritten != value) return "data: " + rewritten + std::string(eol);
        }
    }
    return raw;
}

}  // namespace corvid::sidecar
