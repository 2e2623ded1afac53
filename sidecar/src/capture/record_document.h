/*
 * Holds a record as an nlohmann::json document while put_fields fills it, keeping the capture's
 * tags and transport so that tag() can write them.
 */
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/json_scanner.h"
#include "capture/record.h"
#include "capture/record_fields.h"

namespace corvid::sidecar::records {

// A record as a document.
class RecordDocument {
public:
    RecordDocument(const CaptureTags& tags, const char* transport) : tags_(tags), transport_(transport) {}

    // Each call returns a new object built from `m`; the document keeps nothing of it afterwards.
    nlohmann::json make(const Message& m, Kind kind, const char* direction, double ts, Taken t);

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
    // Held by reference, so the CaptureTags must outlive the RecordDocument.
    const CaptureTags& tags_;
    const char* transport_;
    nlohmann::json rec_;
};

}  // namespace corvid::sidecar::records
