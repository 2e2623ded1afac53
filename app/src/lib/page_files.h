#pragma once

// The page's built files, embedded into the program as raw Brotli streams
// (the table is generated from dist/ at build time), and how a request from
// the window is answered from them.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::lib {

struct EmbeddedFile {
    std::string_view path;                  // "/index.html", "/assets/…"
    std::span<const unsigned char> brotli;  // raw Brotli stream
    std::size_t plain_size;
    std::span<const std::string_view> inline_script_hashes;  // HTML documents only
};

struct EmbeddedPage {
    std::span<const EmbeddedFile> files;              // sorted by path
    std::span<const std::string_view> script_hashes;  // one per script file
};

// 16x16 RGBA, row-major from the top: 1,024 bytes.
struct WindowIcon {
    int width;
    int height;
    std::span<const unsigned char> rgba;
};

// Generated at build time.
const EmbeddedPage& embedded_page();
WindowIcon window_icon();

// The content type that fits a file name.
std::string_view content_type_for(std::string_view path);

// Decompresses one raw Brotli stream; nullopt when it is damaged.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream, std::size_t size_hint = 0);

struct PageResponse {
    std::string path;  // the table entry that answered
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers requests for page files. The lookup is by exact path; a missing
// path falls back to path + ".html", then path + "/index.html", then the
// entry document. HTML documents are sent with their security policy,
// built per document by `policy_for` from the document's inline-script
// hashes (the global script hashes are added by the caller's builder);
// `document_filter` may rewrite a document before it is sent.
class PageServer {
public:
    struct Hooks {
        // The Content-Security-Policy header for an HTML document, and the
        // document's (possibly rewritten) text.
        std::function<std::pair<std::string, std::string>(std::string document,
                                                          std::span<const std::string_view> inline_hashes)>
            html;
    };

    PageServer(const EmbeddedPage& page, Hooks hooks);

    // `path` is the request's path ("/", "/index.html", "index.html", …).
    // nullopt when not even the entry document exists.
    std::optional<PageResponse> serve(std::string_view path) const;

    // The table entry that answers `path`, after the fallbacks.
    const EmbeddedFile* resolve(std::string_view path) const;

private:
    const EmbeddedFile* find(std::string_view path) const;

    const EmbeddedPage& page_;
    Hooks hooks_;
};

}  // namespace corvid::lib
