/*
 * Maps file names to content types, decodes the embedded Brotli streams and answers window
 * requests from the embedded table. PageServer::serve calls resolve, which tries the exact path
 * and then each fallback through find. The chosen entry is decoded with brotli_decode and typed by
 * its own path. An HTML entry is then passed to the html hook, which returns both the
 * Content-Security-Policy header value and the body to send.
 */
#include "lib/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace corvid::lib {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only a dot after the last slash counts, so "/a.b/file" has no extension. The result is
// lowercased, so "/x.CSS" gives "css". A path ending in a dot gives an empty extension.
std::string lowered_extension(std::string_view path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return common::ascii_lower(path.substr(dot + 1));
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain"},
    }};
    // An empty or unknown extension matches no entry and falls through to the generic binary type.
    const std::string ext = lowered_extension(path);
    for (auto& [e, type] : types)
        if (e == ext) return type;
    return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream, std::size_t size_hint) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return std::nullopt;
    std::string out;
    out.reserve(size_hint);
    const uint8_t* next_in = stream.data();
    size_t avail_in = stream.size();
    std::array<uint8_t, 16384> buf;
    BrotliDecoderResult r;
    // Each pass writes at most 16,384 bytes into buf and appends only the part that was filled.
    // The loop goes on only while the decoder reports that its output space ran out.
    do {
        uint8_t* next_out = buf.data();
        size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    // A stream cut short ends with the decoder still wanting input, and bytes left after the end
    // of the stream leave avail_in non-zero; both are refused. size_hint only sizes the
    // reservation and never limits the output.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

PageServer::PageServer(const EmbeddedPage& page, Hooks hooks) : page_(page), hooks_(std::move(hooks)) {}

const EmbeddedFile* PageServer::find(std::string_view path) const {
    auto it = std::lower_bound(page_.files.begin(), page_.files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it != page_.files.end() && it->path == path) return &*it;
    // The table is sorted by the tool; keep working if a hand-made one is not.
    for (auto& f : page_.files)
        if (f.path == path) return &f;
    return nullptr;
}

// Empty and "/" become "/index.html", and a missing leading slash is added, so "index.html" finds
// "/index.html". An exact entry such as "/x" wins over "/x.html". For "/docs/" the exact lookup
// misses, the base becomes "/docs", and then "/docs.html" and "/docs/index.html" are tried in that
// order. The result is nullptr only when the table has no "/index.html".
const EmbeddedFile* PageServer::resolve(std::string_view request) const {
    std::string path(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (auto* f = find(path)) return f;
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (auto* f = find(base + ".html")) return f;
    if (auto* f = find(base + "/index.html")) return f;
    return find("/index.html");
}

std::optional<PageResponse> PageServer::serve(std::string_view request) const {
    const EmbeddedFile* f = resolve(request);
    if (!f) return std::nullopt;
    // An entry that resolves but fails to decode also gives nullopt; there is no fallback to the
    // entry document.
    auto body = brotli_decode(f->brotli, f->plain_size);
    if (!body) return std::nullopt;
    PageResponse r;
    r.path = std::string(f->path);
    r.content_type = std::string(content_type_for(f->path));
    // The test uses the resolved entry's path, so a request that fell back to the entry document
    // still gets the policy. With no html hook set, an HTML file is sent with no policy header and
    // unchanged.
    if (ends_with(f->path, ".html") && hooks_.html) {
        auto [policy, document] = hooks_.html(std::move(*body), f->inline_script_hashes);
        r.headers.emplace_back("Content-Security-Policy", std::move(policy));
        r.body = std::move(document);
    } else {
        r.body = std::move(*body);
    }
    return r;
}

}  // namespace corvid::lib
