/*
 * Builds one JSON object as text appended to a caller's string: write hands this object to
 * put_fields, which calls the field methods, each opening with key, and end then closes the brace.
 * The first_ flag decides whether a key opens the object or follows a comma, so each RecordText
 * writes a single record.
 */
#include "capture/record_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "capture/value_text.h"

namespace corvid::sidecar::records {

// If put_fields puts no field, only "}" is appended.
void RecordText::write(const Message& m, Kind kind, const char* direction, double ts, Taken& t) {
    put_fields(*this, m, kind, direction, ts, t);
    end();
}

void RecordText::tag(const char* key, Tag t) {
    this->key(key);
    // Tag's value indexes tags_, so tags_ needs an entry for every Tag.
    out_ += *tags_[static_cast<int>(t)];
}
void RecordText::word(const char* key, const char* text) {
    this->key(key);
    out_ += '"';
    out_ += text;  // one of ours: nothing to escape
    out_ += '"';
}
void RecordText::raw(const char* key, std::string_view text) {
    this->key(key);
    append_raw_as_string(out_, text);
}
// budget is passed by reference, so what append_as_string leaves of it carries over to later
// calls.
void RecordText::member_text(const char* key, const Span* v, std::size_t& budget) {
    this->key(key);
    if (v && v->found())
        append_as_string(out_, *v, budget);
    else
        out_ += "null";
}
void RecordText::flag(const char* key) {
    this->key(key);
    out_ += "true";
}
void RecordText::count(const char* key, std::size_t n) {
    this->key(key);
    fmt::format_to(std::back_inserter(out_), "{}", n);
}
void RecordText::method(const char* key, const Span* v) {
    this->key(key);
    if (v)
        out_.append(v->view());  // a valid JSON string as it stands
    else
        out_ += "null";
}
void RecordText::msg_id(const char* key, const Span& id) {
    this->key(key);
    // A text starting with 'n' is taken as the JSON null literal.
    if (!id.found() || id.first() == 'n')
        out_ += "null";
    else if (id.first() == '"')
        out_.append(id.view());
    else {
        // A non-string id, such as a number, is written as a string with no budget limit.
        std::size_t unlimited = SIZE_MAX;
        append_as_string(out_, id, unlimited);
    }
}
void RecordText::null(const char* key) {
    this->key(key);
    out_ += "null";
}
void RecordText::number(const char* key, double v) {
    this->key(key);
    append_number(out_, v);
}
void RecordText::end() { out_ += '}'; }

void RecordText::key(const char* name) {
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
}

}  // namespace corvid::sidecar::records
