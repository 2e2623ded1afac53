#include "common/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace corvid::common {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
    std::FILE* file = nullptr;  // the body goes here when set
    std::size_t written = 0;
    bool write_failed = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::size_t held = sink->file ? sink->written : sink->body->size();
    if (held + n > sink->limit) {
        sink->overflow = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    if (sink->file) {
        if (std::fwrite(data, 1, n, sink->file) != n) {
            sink->write_failed = true;
            return 0;
        }
        sink->written += n;
        return n;
    }
    sink->body->append(data, n);
    return n;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpResult client_error(std::string text) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::ClientError;
    r.error = std::move(text);
    return r;
}

}  // namespace

HttpResult http_send(const HttpRequest& request) {
    HttpConnection connection;
    return connection.send(request);
}

HttpConnection::HttpConnection() {
    global_init_once();
    handle_ = curl_easy_init();
}

HttpConnection::~HttpConnection() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void HttpConnection::set_check(ConnectionCheck check) {
    check_ = std::make_shared<const ConnectionCheck>(std::move(check));
}

HttpResult HttpConnection::send(const HttpRequest& request) {
    if (handle_ == nullptr) return client_error("the HTTP client could not be created");
    if (check_) return client_error("this HTTP client cannot check its connections");
    CURL* c = static_cast<CURL*>(handle_);
    // Every option starts afresh; the open connection stays.
    curl_easy_reset(c);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return client_error("invalid header " + name);
        if (!add_header(name + ": " + value)) return client_error("out of memory");
    }
    // An empty "Expect:" stops curl from waiting for "100 Continue" before a
    // large body.
    if (!add_header("Expect:")) return client_error("out of memory");
    // A POST without a body carries no content type (curl would say it is a
    // form).
    if (request.method == "POST" && !request.body) {
        bool typed = false;
        for (const auto& header : request.headers) typed |= strcasecmp(header.first.c_str(), "Content-Type") == 0;
        if (!typed && !add_header("Content-Type:")) return client_error("out of memory");
    }

    HttpResult result;
    Sink sink{&result.body, request.max_response_bytes};
    char error_text[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<std::FILE, FileCloser> file;
    if (request.download_to) {
        file.reset(std::fopen(request.download_to->c_str(), "wb"));
        if (!file) return client_error("cannot write " + request.download_to->string());
        sink.file = file.get();
    }

    const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    bool set_ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https") == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
    // Local traffic must never reach a proxy from http_proxy and the like.
    set_ok &= curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L) == CURLE_OK;
    if (request.max_redirects > 0) {
        set_ok &= curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects)) == CURLE_OK;
        set_ok &=
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https") == CURLE_OK;
    }
    if (request.ca_file) set_ok &= curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
    if (request.stall_limit.count() > 0) {
        // Fewer than one byte a second for the whole stall limit.
        const long seconds = static_cast<long>(std::max<std::chrono::seconds::rep>(
            1, std::chrono::duration_cast<std::chrono::seconds>(request.stall_limit).count()));
        set_ok &= curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK;
    }
    set_ok &= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK;
    set_ok &= curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    if (request.body) {
        set_ok &=
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    }
    if (request.method == "HEAD") {
        set_ok &= curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method == "POST" && !request.body) {
        // A POST without a body still says so: "Content-Length: 0".
        set_ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    } else if (request.method == "GET" && !request.body) {
        set_ok &= curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (request.method != "POST" && request.method != "HEAD" && !(request.method == "GET" && !request.body))
        set_ok &= curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (!set_ok) return client_error("the HTTP client could not be set up");

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
        if (sink.overflow)
            return client_error("the reply is larger than " + std::to_string(request.max_response_bytes) + " bytes");
        if (sink.write_failed) return client_error("cannot write " + request.download_to->string());
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_OUT_OF_MEMORY)
            return client_error(std::move(text));
        result.outcome = HttpResult::Outcome::NoReply;
        result.body.clear();
        result.error = std::move(text);
        result.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        return result;
    }
    if (file && std::fflush(file.get()) != 0) return client_error("cannot write " + request.download_to->string());
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.outcome = HttpResult::Outcome::Reply;
    return result;
}

}  // namespace corvid::common
