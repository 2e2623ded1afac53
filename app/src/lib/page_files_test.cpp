/*
 * Tests the embedded page table against the built page folder and tests the request fallbacks,
 * Brotli decoding, content types and the window icon. Most tests use the real table through
 * real_server, whose html hook builds the policy from both the inline and the global script
 * hashes. The fallback tests use CraftedPage, a small table made in memory, and pass empty hooks,
 * so no policy step runs.
 */
#include "lib/page_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/testing/test_support.h"
#include "lib/csp.h"

namespace corvid::lib {
namespace {

namespace fs = std::filesystem;

// Builds a CSP hash source, a quoted "sha256-" prefix before the Base64 of the SHA-256 digest.
// EVP_EncodeBlock turns the 32-byte digest into 44 characters, which fit in b.
std::string hash_of(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    unsigned char b[64];
    int n = EVP_EncodeBlock(b, d, sizeof d);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b), n) + "'";
}

// The hook's lambda returns only the policy and document fields of the secure_document result as
// the pair PageServer expects.
PageServer real_server() {
    return PageServer(embedded_page(), {[](std::string doc, std::span<const std::string_view> inline_hashes) {
                          auto s = secure_document(std::move(doc), security_policy, inline_hashes,
                                                   embedded_page().script_hashes, std::nullopt);
                          return std::make_pair(s.policy, s.document);
                      }});
}

std::string header(const PageResponse& r, const std::string& name) {
    for (auto& [n, v] : r.headers)
        if (n == name) return v;
    return {};
}

// Each file is decoded and compared byte for byte with its file on disk, and its plain_size is
// checked. on_disk is sorted, so the equality check on the two lists also proves the table is in
// path order, which find's binary search needs.
TEST(PageFiles, TheTableMirrorsThePageFolder) {
    const fs::path dir = CORVID_PAGE_DIR;
    std::vector<std::string> on_disk;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) on_disk.push_back("/" + fs::relative(e.path(), dir).generic_string());
    std::sort(on_disk.begin(), on_disk.end());

    std::vector<std::string> embedded;
    std::vector<std::string> expected_hashes;
    for (auto& f : embedded_page().files) {
        embedded.emplace_back(f.path);
        const std::string plain = testing::read_file(dir / fs::path(std::string(f.path.substr(1))));
        auto decoded = brotli_decode(f.brotli, f.plain_size);
        ASSERT_TRUE(decoded) << f.path;
        EXPECT_EQ(*decoded, plain) << f.path;
        EXPECT_EQ(f.plain_size, plain.size());
        // The expected hashes are collected in table order, one per ".js" file, so the global list
        // must follow that same order.
        if (f.path.ends_with(".js")) expected_hashes.push_back(hash_of(plain));
    }
    EXPECT_EQ(embedded, on_disk);
    std::vector<std::string> hashes(embedded_page().script_hashes.begin(), embedded_page().script_hashes.end());
    EXPECT_EQ(hashes, expected_hashes);
    // The length is 8 for "'sha256-", 44 for the Base64 digest and 1 for the closing quote, which
    // makes 53.
    for (auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(PageFiles, IndexIsServedWithTheScriptHashesAndAssetsWithoutPolicy) {
    auto server = real_server();
    auto index = server.serve("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->content_type, "text/html");
    const std::string policy = header(*index, "Content-Security-Policy");
    std::string script_src = "script-src 'self'";
    for (auto h : embedded_page().script_hashes) script_src += " " + std::string(h);
    // The trailing ";" makes sure the hashes listed end the script-src directive, with no other
    // sources after them.
    EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self';"), std::string::npos);
    EXPECT_NE(
        policy.find("connect-src 'self' ws://127.0.0.1:* ws://localhost:* http://127.0.0.1:* http://localhost:*;"),
        std::string::npos);

    // Any file that is not HTML skips the html hook, so it must come back with no headers at all.
    for (auto& f : embedded_page().files) {
        if (f.path.ends_with(".html")) continue;
        auto r = server.serve(f.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->path, f.path);
        EXPECT_TRUE(r->headers.empty()) << f.path;
        if (f.path.ends_with(".js")) {
            EXPECT_EQ(r->content_type, "text/javascript");
        }
        if (f.path.ends_with(".css")) {
            EXPECT_EQ(r->content_type, "text/css");
        }
    }
}

// The entry document has the shape the policy needs: no inline script or
// style, one module script and one style sheet of its own, its own meta
// policy with 'unsafe-inline' added.
TEST(PageFiles, EntryDocumentHasNoInlineScriptOrStyle) {
    auto index = real_server().serve("/");
    ASSERT_TRUE(index);
    const std::string& doc = index->body;
    // A rfind from position 0 is a prefix test; both cases of the doctype are accepted.
    EXPECT_EQ(doc.rfind("<!doctype html>", 0) == 0 || doc.rfind("<!DOCTYPE html>", 0) == 0, true);
    EXPECT_NE(doc.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
    EXPECT_NE(doc.find("<title>Corvid</title>"), std::string::npos);
    EXPECT_NE(doc.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(doc.find("<style"), std::string::npos);
    // The test counts every script tag and requires each to be a module loaded from "/assets/".
    // Together with the count of 1, this means the document has no inline script.
    std::regex script_tag("<script([^>]*)>");
    int scripts = 0;
    for (std::sregex_iterator it(doc.begin(), doc.end(), script_tag), end; it != end; ++it) {
        ++scripts;
        EXPECT_NE((*it)[1].str().find("type=\"module\""), std::string::npos);
        EXPECT_NE((*it)[1].str().find("src=\"/assets/"), std::string::npos);
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_NE(doc.find("rel=\"stylesheet\""), std::string::npos);
    // The document's own meta policy is matched as exact text, including 'unsafe-inline' for
    // scripts and styles.
    EXPECT_NE(doc.find("content=\"default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* "
                       "http://127.0.0.1:* http://localhost:*; script-src 'self' 'unsafe-inline'; style-src 'self' "
                       "'unsafe-inline'; font-src 'self' data:; img-src 'self' data:;\""),
              std::string::npos);
    for (auto& f : embedded_page().files)
        if (f.path == "/index.html") {
            EXPECT_TRUE(f.inline_script_hashes.empty());
        }
}

std::string compress(const std::string& plain) {
    // The buffer is sized to the encoder's worst case plus a margin. BrotliEncoderCompress then
    // sets size to the bytes actually written, and the string is cut to that length.
    size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Owns the paths and compressed bodies that the EmbeddedFile views point into, and the vector that
// page.files spans.
struct CraftedPage {
    std::vector<std::string> data;
    std::vector<EmbeddedFile> files;
    EmbeddedPage page;
    explicit CraftedPage(std::vector<std::pair<std::string, std::string>> entries) {
        // Sorting by path gives the table the order that find's binary search expects.
        std::sort(entries.begin(), entries.end());
        // Reserving the full count up front keeps push_back from reallocating data. Reallocation
        // could move short strings held inline and leave the earlier p and c views dangling.
        data.reserve(entries.size() * 2);
        for (auto& [path, body] : entries) {
            data.push_back(path);
            const std::string& p = data.back();
            data.push_back(compress(body));
            const std::string& c = data.back();
            files.push_back({p, {reinterpret_cast<const unsigned char*>(c.data()), c.size()}, body.size(), {}});
        }
        page = {files, {}};
    }
};

TEST(PageFiles, MissingPathsFallBackInOrder) {
    CraftedPage crafted({{"/index.html", "entry"},
                         {"/x.html", "x"},
                         {"/docs/index.html", "docs"},
                         {"/assets/a.js", "js"},
                         {"/x", "plain x"}});
    PageServer server(crafted.page, {});
    struct Case {
        const char* request;
        const char* served;
    };
    // Each case names a request and the table entry that must answer it: "/nope" and
    // "/assets/b.js" miss every fallback and get the entry document, "/docs" and "/docs/" reach
    // "/docs/index.html", and "/x" takes its exact entry over "/x.html".
    for (auto c : {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"index.html", "/index.html"},
                   Case{"/nope", "/index.html"}, Case{"/x", "/x"}, Case{"/docs", "/docs/index.html"},
                   Case{"/docs/", "/docs/index.html"}, Case{"/assets/a.js", "/assets/a.js"},
                   Case{"/assets/b.js", "/index.html"}}) {
        auto r = server.serve(c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->path, c.served) << c.request;
    }
    CraftedPage no_exact({{"/index.html", "entry"}, {"/x.html", "x"}});
    // Without an exact "/x" entry, the ".html" fallback answers.
    EXPECT_EQ(PageServer(no_exact.page, {}).serve("/x")->body, "x");

    CraftedPage empty({});
    // With no entry document, even "/" cannot be answered.
    EXPECT_FALSE(PageServer(empty.page, {}).serve("/"));
}

TEST(PageFiles, DamagedStreamIsRefused) {
    const std::string good = compress("hello");
    // Dropping the last byte leaves a stream that ends early, so the decoder still wants input
    // when the data runs out.
    const std::string cut = good.substr(0, good.size() - 1);
    EXPECT_EQ(brotli_decode({reinterpret_cast<const unsigned char*>(good.data()), good.size()}), "hello");
    EXPECT_FALSE(brotli_decode({reinterpret_cast<const unsigned char*>(cut.data()), cut.size()}));
    const std::string junk = "not brotli at all";
    EXPECT_FALSE(brotli_decode({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()}));
}

TEST(PageFiles, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/index-x.js", "text/javascript"},
                   Case{"/assets/index-x.CSS", "text/css"}, Case{"/logo.svg", "image/svg+xml"},
                   Case{"/font.woff2", "font/woff2"}, Case{"/a.b/file", "application/octet-stream"},
                   Case{"/noext", "application/octet-stream"}})
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(WindowIconTest, IsTheFirstImageOfTheIconFile) {
    WindowIcon icon = window_icon();
    EXPECT_EQ(icon.width, 16);
    EXPECT_EQ(icon.height, 16);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    // Our artwork: transparent corners, an opaque middle.
    EXPECT_LT(icon.rgba[3], 32);
    EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255);
    // The icon file holds six PNG images, 16x16 first.
    const std::string ico = testing::read_file(fs::path(CORVID_ICONS_DIR) / "icon.ico");
    // The file needs its 6-byte header plus six 16-byte directory entries, which is 102 bytes;
    // byte 4 holds the low byte of the image count.
    ASSERT_GT(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(uint8_t(ico[4]), 6);
    const int sizes[] = {16, 32, 48, 64, 128, 0};
    for (int i = 0; i < 6; ++i) {
        const size_t e = 6 + 16 * i;
        EXPECT_EQ(uint8_t(ico[e]), sizes[i]);
        // Bytes 12 to 14 of an entry are the low three bytes of the little-endian image offset. A
        // PNG signature has "PNG" at bytes 1 to 3.
        const uint32_t offset = uint8_t(ico[e + 12]) | uint8_t(ico[e + 13]) << 8 | uint8_t(ico[e + 14]) << 16;
        EXPECT_EQ(ico.substr(offset + 1, 3), "PNG");
    }
}

}  // namespace
}  // namespace corvid::lib
