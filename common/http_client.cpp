#include "common/http_client.h"

#include <curl/curl.h>

#include <strings.h>
#include <sys/socket.h>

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
    checked_.reset();
}

namespace {

// What one transfer of a checked connection may do: open a new socket or
// only reuse the open one (which must have the ends that passed the check),
// and what it met.
struct Gate {
    bool may_open = false;
    std::optional<ConnectionEnds> expected;  // the reused connection's, when set
    const ConnectionCheck* judge = nullptr;  // judges a new connection without a probe
    bool refused = false;                    // wanted a new socket and got none
    bool opened = false;
    std::optional<ConnectionEnds> ends;  // of the connection the transfer went over
    std::string why;                     // the check's refusal, when it aborted the transfer
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* gate = static_cast<Gate*>(user);
    if (!gate->may_open) {
        gate->refused = true;
        return CURL_SOCKET_BAD;
    }
    gate->opened = true;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool same_ends(const ConnectionEnds& a, const ConnectionEnds& b) {
    return a.local_address == b.local_address && a.local_port == b.local_port && a.remote_address == b.remote_address &&
           a.remote_port == b.remote_port;
}

// Called once the connection is open or its reuse is certain, before a byte
// of the request goes.
int before_request(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* gate = static_cast<Gate*>(user);
    ConnectionEnds ends{local_ip, static_cast<unsigned short>(local_port), remote_ip,
                        static_cast<unsigned short>(remote_port)};
    gate->ends = ends;
    if (gate->expected && !same_ends(*gate->expected, ends)) {
        gate->why = "the connection is not the one that passed its check";
        return CURL_PREREQFUNC_ABORT;
    }
    if (gate->judge && gate->opened) {
        gate->why = gate->judge->verdict(ends, nullptr, nullptr);
        if (!gate->why.empty()) return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

HttpResult check_failed(std::string why) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::NoReply;
    r.check_failed = true;
    r.error = std::move(why);
    return r;
}

}  // namespace

// The libcurl build learns a connection's ends only once it is open, so a
// probe is asked for with empty ends; its verdict gets the real ones. Every
// transfer after the probe may only reuse the connection that passed (its
// own opening of a socket is refused, and the ends are compared before a
// byte goes): a request meant for the checked server never goes over
// another connection.
HttpResult HttpConnection::send(const HttpRequest& request) {
    if (handle_ == nullptr) return client_error("the HTTP client could not be created");
    if (!check_) return perform(request, nullptr);
    auto forget = [this] {
        // Closes whatever connection the handle keeps.
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = curl_easy_init();
        checked_.reset();
    };
    if (checked_) {
        Gate reuse;
        reuse.expected = *checked_;
        HttpResult r = perform(request, &reuse);
        if (!reuse.refused && reuse.why.empty()) return r;
        forget();
        if (handle_ == nullptr) return client_error("the HTTP client could not be created");
    }
    const ConnectionCheck& check = *check_;
    std::optional<HttpRequest> probe = check.probe ? check.probe(ConnectionEnds{}) : std::nullopt;
    if (!probe) {
        Gate fresh;
        fresh.may_open = true;
        fresh.judge = &check;
        HttpResult r = perform(request, &fresh);
        if (!fresh.why.empty()) {
            forget();
            return check_failed(std::move(fresh.why));
        }
        if (fresh.ends) checked_ = *fresh.ends;
        return r;
    }
    Gate first;
    first.may_open = true;
    HttpResult answer = perform(*probe, &first);
    if (!first.ends) {
        forget();
        return check_failed(check.verdict(ConnectionEnds{}, &*probe, &answer));
    }
    std::string why = check.verdict(*first.ends, &*probe, &answer);
    if (!why.empty()) {
        forget();
        return check_failed(std::move(why));
    }
    checked_ = *first.ends;
    Gate then;
    then.expected = *checked_;
    HttpResult r = perform(request, &then);
    if (then.refused || !then.why.empty()) {
        forget();
        return check_failed(then.refused ? "the server closed the connection after the check" : then.why);
    }
    return r;
}

HttpResult HttpConnection::perform(const HttpRequest& request, void* gate_ptr) {
    if (handle_ == nullptr) return client_error("the HTTP client could not be created");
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
    if (gate_ptr != nullptr) {
        set_ok &= curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, gate_ptr) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request) == CURLE_OK;
        set_ok &= curl_easy_setopt(c, CURLOPT_PREREQDATA, gate_ptr) == CURLE_OK;
    }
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
