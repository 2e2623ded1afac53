#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/long_line.h"

namespace corvid::sidecar {

// What every record of one capture shares.
struct CaptureTags {
    std::string session_id;
    std::string server_name;  // empty: null in the record
    std::string client;       // empty: null in the record
};

// A record carries at most this many bytes of payload (`params_json`,
// `result_json` and `error_json` together): a larger message's payload is
// cut there, and the record then carries `truncated_key` with the message's
// whole size in bytes. What was relayed is never changed.
inline constexpr std::size_t record_payload_limit = 16u << 20;
inline constexpr const char* truncated_key = "truncated_from";
// A message that was JSON but for its characters (bytes that are not UTF-8,
// lone surrogate escapes) is recorded with them replaced by U+FFFD, and its
// record carries `repaired_key`: true.
inline constexpr const char* repaired_key = "repaired";
// A record carries its message's own text (the object as it came, repaired
// as above) under the private key `raw_key` (store/trace_store.h), for
// serve's conformance check; at most this many bytes of it (room for the
// envelope around a whole payload). A longer text is cut like a payload,
// and the record is then marked with `truncated_key`.
inline constexpr std::size_t record_raw_limit = record_payload_limit + (64u << 10);

inline constexpr const char* client_to_server = "client->server";
inline constexpr const char* server_to_client = "server->client";

// The TraceRecords of one JSON-RPC text (a message or a batch): one record
// per message, in order. Text that is not JSON (after the repair above), or
// JSON that holds no JSON-RPC message, gives none. `params_json`, `result_json` and
// `error_json` are the message's own text of those members, with any
// whitespace between tokens taken out.
std::vector<nlohmann::json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                                 const CaptureTags& tags, double ts);

// A message too large to be held whole, as a relay kept it: its first
// bytes, its whole size in bytes, and the text of an object with its `id`
// and `method` members wherever they stood in it (records::EnvelopeWatch).
struct CutMessage {
    std::string_view head;
    std::size_t size = 0;
    std::string_view members = "{}";
};

// The records of a cut message, as records_from_message makes them from its
// first bytes, which must read as the start of JSON: the record of the
// message they stop in carries `truncated_key` with the whole size, and
// its id and method as `members` has them.
std::vector<nlohmann::json> records_from_cut(const CutMessage& cut, const char* direction, const char* transport,
                                             const CaptureTags& tags, double ts);

// An answer the proxy gave a request itself, the upstream's being none the
// client could use: what the client got (`status`, and the error text of its
// body) and the error the records carry for it.
struct ProxyAnswer {
    int status = 502;
    std::string message;
};
// Marks the records of such answers: they are no message of the upstream's.
// Their error's `data` says so too ({"made_by":"corvid-sidecar",
// "http_status":…}), for exports that carry the error alone.
inline constexpr const char* made_by_corvid_key = "made_by_corvid";
inline constexpr int proxy_answer_code = -32000;

// The records of the proxy's own answer to `request` (a message or a
// batch): a JSON-RPC error response, server to client, for each of its
// requests with an id, except those whose `msg_id` is in `answered`
// (answered by the upstream before it broke off).
std::vector<nlohmann::json> proxy_answer_records(std::string_view request, const ProxyAnswer& answer,
                                                 const CaptureTags& tags, double ts,
                                                 const std::set<std::string>& answered = {});

// The record of a text that a message was expected in and that is not
// JSON-RPC at all (an event's data): server to client, no method and no id,
// the text under `text_key` (its first record_payload_limit bytes, as a
// payload is cut, marked with `truncated_key` past that).
inline constexpr const char* text_key = "text";
nlohmann::json text_record(std::string_view text, std::size_t whole_size, const char* transport,
                           const CaptureTags& tags, double ts);

// Writes the same records as records_from_message, each as its JSON text,
// straight from the message's text: no document is built, which matters to
// a relay that records tens of thousands of messages a second.
class RecordEncoder {
public:
    RecordEncoder(const CaptureTags& tags, const char* transport);

    // Appends one text per record of `text` to `out`; returns how many.
    std::size_t encode(std::string_view text, const char* direction, double ts, std::vector<std::string>& out) const;
    // The same for a line too long to keep whole (records_from_long_line).
    std::size_t encode_long(LongLine& line, const char* direction, double ts, std::vector<std::string>& out) const;

private:
    std::string client_;  // JSON text of the tags
    std::string server_name_;
    std::string session_id_;
    std::string transport_;
};

// The records of a line too long to keep whole, as records_from_message
// and RecordEncoder::encode give them: a message that went past the bytes
// kept is recorded cut, its payload at record_payload_limit and its own text
// where the bytes kept end, and marked with `truncated_key` and the line's
// whole size.
std::vector<nlohmann::json> records_from_long_line(LongLine& line, const char* direction, const char* transport,
                                                   const CaptureTags& tags, double ts);

// Cuts a byte stream into newline-delimited lines. Bytes are handed in as
// they arrive; each complete line (without its "\n" and a trailing "\r") is
// passed to the callback. A line longer than the limit is handed, once it
// is complete, to the second callback as a LongLine, which has kept only
// what its records need.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = 64u << 20, std::size_t keep = record_raw_limit)
        : line_(max_line, keep) {}

    // The end of the stream: a last line without its newline is passed on.
    template <class Fn, class Long>
    void finish(Fn&& on_line, Long&& on_long) {
        if (skipping_) {
        } else if (line_.is_long()) {
            on_long(line_.long_line());
        } else if (!line_.whole().empty()) {
            std::string line = std::move(line_.whole());
            if (line.back() == '\r') line.pop_back();
            on_line(std::string_view(line));
        }
        line_.clear();
        skipping_ = false;
    }

    template <class Fn, class Long>
    void feed(std::string_view bytes, Fn&& on_line, Long&& on_long) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            if (!skipping_) line_.add(bytes.substr(0, nl));
            if (nl == std::string_view::npos) return;
            if (skipping_) {
            } else if (line_.is_long()) {
                on_long(line_.long_line());
            } else {
                std::string_view line = line_.whole();
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                on_line(line);
            }
            line_.clear();
            skipping_ = false;
            bytes.remove_prefix(nl + 1);
        }
    }

    // Some bytes were lost: the line they belonged to is skipped whole.
    void lost_bytes() {
        skipping_ = true;
        line_.clear();
    }

private:
    RecordedText line_;
    bool skipping_ = false;
};

}  // namespace corvid::sidecar
