#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

// What every record of one capture shares.
struct CaptureTags {
    std::string session_id;
    std::string server_name;  // empty: null in the record
    std::string client;       // empty: null in the record
};

inline constexpr const char* client_to_server = "client->server";
inline constexpr const char* server_to_client = "server->client";

// The TraceRecords of one JSON-RPC text (a message or a batch): one record
// per message, in order. Text that is not JSON, or JSON that holds no
// JSON-RPC message, gives none. `params_json`, `result_json` and
// `error_json` are the message's own text of those members, with any
// whitespace between tokens taken out.
std::vector<nlohmann::json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                                 const CaptureTags& tags, double ts);

// Writes the same records as records_from_message, each as its JSON text,
// straight from the message's text: no document is built, which matters to
// a relay that records tens of thousands of messages a second.
class RecordEncoder {
public:
    RecordEncoder(const CaptureTags& tags, const char* transport);

    // Appends one text per record of `text` to `out`; returns how many.
    std::size_t encode(std::string_view text, const char* direction, double ts, std::vector<std::string>& out) const;

private:
    std::string client_;       // JSON text of the tags
    std::string server_name_;
    std::string session_id_;
    std::string transport_;
};

// Cuts a byte stream into newline-delimited lines. Bytes are handed in as
// they arrive; each complete line (without its "\n" and a trailing "\r") is
// passed to the callback. A line longer than the limit is skipped whole.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = 64u << 20) : max_line_(max_line) {}

    template <class Fn>
    void feed(std::string_view bytes, Fn&& on_line) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            std::string_view part = bytes.substr(0, nl);
            if (!skipping_) {
                if (pending_.size() + part.size() > max_line_) {
                    skipping_ = true;
                    pending_.clear();
                } else {
                    pending_.append(part);
                }
            }
            if (nl == std::string_view::npos) return;
            if (!skipping_) {
                std::string_view line = pending_;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                on_line(line);
            }
            pending_.clear();
            skipping_ = false;
            bytes.remove_prefix(nl + 1);
        }
    }

    // Some bytes were lost: the line they belonged to is skipped whole.
    void lost_bytes() {
        skipping_ = true;
        pending_.clear();
    }

private:
    std::size_t max_line_;
    std::string pending_;
    bool skipping_ = false;
};

}  // namespace corvid::sidecar
