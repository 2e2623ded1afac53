#include "capture.h"

#include <fmt/format.h>

#include <array>
#include <random>

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;

json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// One JSON-RPC message as a record; null when it is not one.
json message_record(const json& msg, const char* direction, const char* transport, const CaptureTags& tags, double ts) {
    if (!msg.is_object()) return nullptr;
    auto method = msg.find("method");
    auto id = msg.find("id");
    auto result = msg.find("result");
    auto error = msg.find("error");
    bool is_request = method != msg.end() && method->is_string();
    bool is_response = !is_request && (result != msg.end() || error != msg.end());
    if (!is_request && !is_response) return nullptr;

    json rec = json::object();
    rec["session_id"] = tags.session_id;
    rec["ts"] = ts;
    rec["direction"] = direction;
    rec["transport"] = transport;
    rec["method"] = is_request ? json(*method) : json(nullptr);
    json msg_id = nullptr;
    if (id != msg.end() && !id->is_null()) msg_id = id->is_string() ? id->get<std::string>() : compact(*id);
    rec["msg_id"] = msg_id;
    rec["req_id"] = nullptr;
    auto params = msg.find("params");
    rec["params_json"] = (is_request && params != msg.end()) ? json(compact(*params)) : json(nullptr);
    rec["result_json"] = (is_response && result != msg.end()) ? json(compact(*result)) : json(nullptr);
    rec["error_json"] = (is_response && error != msg.end()) ? json(compact(*error)) : json(nullptr);
    rec["server_name"] = text_or_null(tags.server_name);
    rec["client"] = text_or_null(tags.client);
    return rec;
}

}  // namespace

std::vector<json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                       const CaptureTags& tags, double ts) {
    std::vector<json> out;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return out;
    if (parsed.is_array()) {
        for (const auto& m : parsed) {
            json rec = message_record(m, direction, transport, tags, ts);
            if (!rec.is_null()) out.push_back(std::move(rec));
        }
    } else {
        json rec = message_record(parsed, direction, transport, tags, ts);
        if (!rec.is_null()) out.push_back(std::move(rec));
    }
    return out;
}

std::string new_session_id() {
    std::random_device rd;
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < b.size(); i += 4) {
        unsigned v = rd();
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

}  // namespace corvid::sidecar
