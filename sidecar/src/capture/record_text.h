#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "capture/json_scanner.h"
#include "capture/record_fields.h"

namespace corvid::sidecar::records {

// A record as its JSON text, written straight from the message's text.
class RecordText {
public:
    // `tags`: the JSON texts of the tags, in the order of Tag.
    RecordText(const std::string* const* tags, std::string& out) : tags_(tags), out_(out) {}

    // The whole record, appended to the text given.
    void write(const Message& m, Kind kind, const char* direction, double ts, Taken& t);

    // The fields, as put_fields puts them.
    void tag(const char* key, Tag t);
    void word(const char* key, const char* text);
    void raw(const char* key, std::string_view text);
    void member_text(const char* key, const Span* v, std::size_t& budget);
    void flag(const char* key);
    void count(const char* key, std::size_t n);
    void method(const char* key, const Span* v);
    void msg_id(const char* key, const Span& id);
    void null(const char* key);
    void number(const char* key, double v);

private:
    void key(const char* name);
    void end();

    const std::string* const* tags_;
    std::string& out_;
    bool first_ = true;
};

}  // namespace corvid::sidecar::records
