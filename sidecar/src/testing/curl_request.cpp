/*
 * Sends one HTTP request with libcurl's easy interface and gathers its reply. curl_request sets up
 * a handle whose body callback, on_body, appends into the Reply through a Sink that also holds the
 * text to stop at, and whose header callback, on_header, fills the Reply's header map. Status,
 * elapsed time and whether the transfer ended without error are read after curl_easy_perform
 * returns, and the handle and header list are freed before the Reply is returned.
 */
#include "testing/curl_request.h"

#include <curl/curl.h>

#include "common/text.h"

namespace corvid::sidecar::testing {

namespace {

// What on_body writes to: the reply's body, and the text that ends reading early (empty for none).
struct Sink {
    std::string* body;
    const std::string* until;
};

size_t on_body(char* p, size_t s, size_t n, void* out) {
    auto* sink = static_cast<Sink*>(out);
    // Stop reading once the awaited text has come: looked for where it can
    // newly be, so a long answer is not searched again at every piece.
    const std::size_t from = sink->body->size() > sink->until->size() ? sink->body->size() - sink->until->size() : 0;
    // `from` is taken before the append: with 100 bytes kept and a 10-byte `until`, the search
    // starts at 90, so a match split between the old tail and the new piece is still found.
    sink->body->append(p, s * n);
    // Returning less than s * n makes libcurl abort the transfer, so a found `until` ends the
    // request with completed false and the body kept.
    if (!sink->until->empty() && sink->body->find(*sink->until, from) != std::string::npos) return 0;
    return s * n;
}

size_t on_header(char* p, size_t s, size_t n, void* out) {
    // libcurl passes one header line per call, CR LF included; lines with no colon, such as the
    // status line and the blank end line, are skipped.
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        const std::string name = common::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    // Returning the full size keeps the transfer going; a header seen twice keeps its last value.
    return s * n;
}

}  // namespace

Reply curl_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                   const std::optional<std::string>& body, const std::string& until,
                   std::chrono::milliseconds timeout) {
    Reply r;
    CURL* h = curl_easy_init();
    Sink sink{&r.body, &until};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The method is sent as given, whatever the body options below would choose.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    if (body) {
        // POSTFIELDS uses the caller's buffer, which lives until perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        // An explicit size, so the body is sent in full even if it holds a NUL byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    auto start = std::chrono::steady_clock::now();
    // Any curl error, the timeout and an early stop on `until` included, leaves completed false.
    r.completed = curl_easy_perform(h) == CURLE_OK;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Status stays 0 when no answer came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
}

}  // namespace corvid::sidecar::testing
