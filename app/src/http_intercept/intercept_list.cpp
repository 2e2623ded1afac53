// The list file, http-intercepts.json: the recorded intercepts, written
// after every change so that the next start can bring them back.

#include "http_intercept/intercepts.h"

#include <mutex>

#include "common/atomic_write.h"
#include "common/json_reader.h"
#include "common/paths.h"
#include "common/text.h"
#include "http_intercept/client_config.h"

namespace corvid::http_intercept {

namespace {

// Reads one list element, with its keys in any order; unknown keys are skipped, so extra fields do
// not fail the element.
HttpInterceptEntry read_entry(json::Reader& r) {
    HttpInterceptEntry e;
    json::FieldSet seen;
    r.read_struct(
        "struct HttpInterceptEntry",
        [&](const std::string& key) {
            // Every known key is noted in `seen` before its value is read, so the finishing check
            // can tell which ones never appeared.
            if (key == "server_name" || key == "original_url" || key == "proxy_url" || key == "source" ||
                key == "client_label" || key == "proxy_port" || key == "config_path" || key == "proxy_pid")
                seen.take(key);
            if (key == "server_name")
                e.server_name = json::read_string(r);
            else if (key == "original_url")
                e.original_url = json::read_string(r);
            else if (key == "proxy_url")
                e.proxy_url = json::read_string(r);
            else if (key == "proxy_port")
                e.proxy_port = json::read_u16(r);
            else if (key == "source")
                e.source = json::read_string(r);
            else if (key == "config_path")
                e.config_path = json::read_optional_string(r);
            else if (key == "client_label")
                e.client_label = json::read_string(r);
            else if (key == "proxy_pid")
                e.proxy_pid = json::read_optional(r, json::read_i64);
            else
                r.skip();
        },
        [&] {
            // config_path and proxy_pid are not required, so an element that lacks them reads them
            // as absent.
            seen.require({"server_name", "original_url", "proxy_url", "proxy_port", "source", "client_label"});
        });
    return e;
}

}  // namespace

std::optional<fs::path> http_intercepts_path() {
    auto dir = common::app_data_dir();
    // Without an application data folder there is no list file at all, and saving then writes
    // nothing.
    if (!dir) return std::nullopt;
    return *dir / client_config::http_intercepts_file_name;
}

std::vector<HttpInterceptEntry> collect_http_intercepts(const std::map<std::string, HttpInterceptEntry>& entries) {
    std::vector<HttpInterceptEntry> out;
    out.reserve(entries.size());
    // The copy follows the map's key order, so the list file comes out sorted by intercept key
    // rather than by launch order.
    for (const auto& [key, entry] : entries) out.push_back(entry);
    return out;
}

std::string http_intercepts_text(const std::vector<HttpInterceptEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    // Indented by two spaces; an empty vector gives "[]".
    return list.dump(2);
}

Result<std::vector<HttpInterceptEntry>> parse_http_intercepts(std::string_view text) {
    // Text that is not valid UTF-8 is refused before any JSON is read.
    if (!common::utf8_valid(text)) return make_error("stream did not contain valid UTF-8");
    return json::read_text<std::vector<HttpInterceptEntry>>(text, [](json::Reader& r) {
        std::vector<HttpInterceptEntry> entries;
        // The first element that fails read_entry fails the whole read, so no partial list is ever
        // returned.
        r.read_seq("a sequence", [&] { entries.push_back(read_entry(r)); });
        return entries;
    });
}

void save_http_intercepts(HttpInterceptState& state) {
    auto path = http_intercepts_path();
    // No data folder: returns before taking either lock.
    if (!path) return;
    // Held from the copy to the rename: saves land in the order they took
    // their copies, so the file ends up with the later list.
    std::lock_guard save(state.save_mutex);
    std::vector<HttpInterceptEntry> entries;
    {
        // The entries lock is released before the file is written, so the slow write never blocks
        // the launcher or the listing.
        std::lock_guard lock(state.entries_mutex);
        // A stopped intercept's file is put back: the next start has
        // nothing to re-apply for it.
        for (const auto& [key, entry] : state.entries)
            if (auto life = state.lives.find(key); life == state.lives.end() || !life->second.stopped)
                entries.push_back(entry);
    }
    (void)common::create_private_dirs(path->parent_path());
    // The upstream URLs may carry keys.
    common::AtomicWriteOptions options;
    // Owner read and write only.
    options.mode = 0600;
    (void)common::atomic_write(*path, http_intercepts_text(entries), options);
}

}  // namespace corvid::http_intercept
