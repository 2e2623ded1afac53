/*
 * Builds requests to the sidecar's HTTP API and turns its replies into results or error texts.
 * sidecar_request sets method, URL, token header and time limit; sidecar_json_request adds a JSON
 * body on top of it. Every request goes out through SidecarApi::send. sidecar_get_json runs the
 * whole path: it encodes the optional query, takes an auth snapshot, sends, maps the outcome to an
 * error text in a fixed order, and finally parses the body. reason_phrase and status_line supply
 * the status wording for those errors.
 */
#include "commands/sidecar_http.h"

#include <fmt/format.h>

#include "common/json_limits.h"
#include "sidecar/serve_proof.h"
#include "sidecar/sidecar_api.h"

namespace corvid::commands {

// An empty std::function tests false, so a SidecarApi built without a sender falls back to the
// default; tests fill sender in to intercept each request.
common::HttpResult SidecarApi::send(const common::HttpRequest& request) const {
    // The token goes only to a serve that proves it holds it.
    return sender ? sender(request) : supervisor::send_to_serve(request);
}

// Codes missing from the table fall to the default, so 299 or 599 read as "<unknown status code>"
// rather than failing.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The number is printed as given and the phrase is appended, e.g. 404 gives "404 Not Found".
std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string sidecar_error_text(long status) { return "sidecar error: " + status_line(status); }

// The result is at least as long as the input: kept bytes take one character and escaped bytes
// take three, so the reserve is a lower bound.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so the shifts below
    // index hex in range.
    for (unsigned char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Only this set passes through unchanged; '~' is not in it and becomes %7E.
        if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble first, e.g. 0xC3 gives 0xC3 >> 4 = 12 giving 'C', and 0xC3 & 0xF = 3
            // giving '3', so "é" (C3 A9) becomes %C3%A9.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

common::HttpRequest sidecar_request(const supervisor::SidecarAuth::Snapshot& auth, std::string method,
                                    std::string_view path, std::chrono::milliseconds timeout) {
    common::HttpRequest request;
    request.method = std::move(method);
    // The path may already carry a query string, since sidecar_get_json appends one before calling
    // here.
    request.url = supervisor::sidecar_url(auth.port, path);
    request.timeout = timeout;
    supervisor::with_auth_header(request, auth.token);
    return request;
}

common::HttpRequest sidecar_json_request(const supervisor::SidecarAuth::Snapshot& auth, std::string method,
                                         std::string_view path, const IpcJson& body,
                                         std::chrono::milliseconds timeout) {
    // Built on sidecar_request so JSON requests get the same URL, token header and time limit as
    // plain ones.
    common::HttpRequest request = sidecar_request(auth, std::move(method), path, timeout);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    return request;
}

Result<IpcJson> parse_reply_json(const std::string& body) {
    // Handed on to the page whole: a reply nested too deep to be written
    // out again is refused.
    if (corvid::json::nested_too_deep(body)) return make_error(std::string(corvid::json::too_deep_message));
    // Parse failures come back as errors holding the parser's own message, e.g. an empty or
    // "<html>" body yields text starting "[json.exception.parse_error.101]".
    try {
        return IpcJson::parse(body);
    } catch (const IpcJson::exception& e) {
        return make_error(e.what());
    }
}

Result<IpcJson> sidecar_get_json(const SidecarApi& api, std::string_view path,
                                 const std::optional<std::pair<std::string, std::string>>& query) {
    std::string target(path);
    // At most one pair is sent, with key and value encoded separately, e.g. ("session", "a b&c")
    // gives "?session=a+b%26c".
    if (query) target += "?" + form_encode(query->first) + "=" + form_encode(query->second);
    // A fresh snapshot is taken on each call, so the port and token used are whatever the shared
    // auth record holds at send time.
    common::HttpRequest request = sidecar_request(api.auth->snapshot(), "GET", target, get_json_timeout);
    common::HttpResult result = api.send(request);
    // A client-side failure is reported with the client's own text and is checked before the reply
    // checks.
    if (result.outcome == common::HttpResult::Outcome::ClientError) return make_error(result.error);
    // No reply at all, from a refused connection or a passed time limit, is reported as
    // unreachable.
    if (!result.replied()) return make_error(unreachable_text);
    // Only 403 counts as an auth failure; 401 falls through to the generic status error.
    if (result.status == 403) return make_error(auth_failed_text);
    // Any status that success() rejects gets the status line, e.g. 500 gives "sidecar error: 500
    // Internal Server Error"; 299 passes here and is parsed.
    if (!result.success()) return make_error(sidecar_error_text(result.status));
    return parse_reply_json(result.body);
}

}  // namespace corvid::commands
