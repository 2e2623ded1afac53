/*
 * Builds a record as an nlohmann::json object, one of the two forms put_fields fills. make resets
 * the object, put_fields calls the field methods below in its fixed order, and each call writes
 * one key; the finished object is then moved out. Empty client and server_name tags become null,
 * while session_id and transport are written as they are. The three payload members spend one
 * shared byte budget, handed to compact_text.
 */
#include "capture/record_document.h"

#include <string>

#include "capture/value_text.h"

namespace corvid::sidecar::records {

namespace {

using json = nlohmann::json;

// An empty tag is written as null, as CaptureTags documents: the tests' tags have client "", and
// their records carry client null.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

// Starting from a fresh object keeps any key of the previous record, such as truncated_key or
// repaired_key, out of this one.
json RecordDocument::make(const Message& m, Kind kind, const char* direction, double ts, Taken t) {
    rec_ = json::object();
    put_fields(*this, m, kind, direction, ts, t);
    return std::move(rec_);
}

void RecordDocument::tag(const char* key, Tag t) {
    switch (t) {
        case Tag::client: rec_[key] = text_or_null(tags_.client); return;
        case Tag::server_name: rec_[key] = text_or_null(tags_.server_name); return;
        case Tag::session_id: rec_[key] = tags_.session_id; return;
        case Tag::transport: rec_[key] = transport_; return;
    }
}
void RecordDocument::word(const char* key, const char* text) { rec_[key] = text; }
void RecordDocument::raw(const char* key, std::string_view text) { rec_[key] = std::string(text); }
// `v` is null for a member the other kind of message has no use for. Because `budget` is passed by
// reference, error_json, params_json and result_json share one allowance, spent in put_fields'
// order.
void RecordDocument::member_text(const char* key, const Span* v, std::size_t& budget) {
    rec_[key] = v && v->found() ? json(compact_text(*v, budget)) : json(nullptr);
}
void RecordDocument::flag(const char* key) { rec_[key] = true; }
void RecordDocument::count(const char* key, std::size_t n) { rec_[key] = n; }
void RecordDocument::method(const char* key, const Span* v) { rec_[key] = v ? json(string_value(*v)) : json(nullptr); }
// An absent id, or one whose text starts with 'n' (null), is recorded as null. A string id is
// recorded as its decoded text, and any other id as its compact text, so id 7 becomes "7" and id
// 1.5 becomes "1.5".
void RecordDocument::msg_id(const char* key, const Span& id) {
    if (!id.found() || id.first() == 'n')
        rec_[key] = nullptr;
    else
        rec_[key] = id.first() == '"' ? string_value(id) : compact_text(id);
}
void RecordDocument::null(const char* key) { rec_[key] = nullptr; }
void RecordDocument::number(const char* key, double v) { rec_[key] = v; }

}  // namespace corvid::sidecar::records
