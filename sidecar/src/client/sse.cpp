#include "client/sse.h"

namespace corvid::sidecar {

bool SseReader::feed(std::string_view bytes, const OnEvent& on) {
    if (too_large_) return true;
    buf_.append(bytes);
    std::size_t start = 0;
    bool stop = false;
    while (!stop) {
        auto nl = buf_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(buf_.data() + start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            const bool had = has_data_;
            std::string event = event_.empty() ? std::string("message") : std::move(event_);
            std::string data = std::move(data_);
            event_.clear();
            data_.clear();
            has_data_ = false;
            stop = had && on(event, data);
            continue;
        }
        if (line.front() == ':') continue;  // a comment (a keep-alive)
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "data") {
            if (has_data_) data_ += '\n';
            data_.append(value);
            has_data_ = true;
        } else if (field == "event") {
            event_.assign(value);
        }
    }
    buf_.erase(0, start);
    if (buf_.size() > max_event_ || data_.size() > max_event_) {
        too_large_ = true;
        buf_.clear();
        data_.clear();
        return true;
    }
    return stop;
}

}  // namespace corvid::sidecar
