/*
 * Checks the built-in configuration: semantic-version parsing, how url_origin normalises or
 * rejects URLs, every field that build_app_context fills, and the shape of the updater's feed
 * address and public key. The key check decodes twice. First the whole value becomes a two-line
 * text, then its second line becomes raw bytes. The test compares bytes of that key with the
 * hexadecimal id at the end of the first line.
 */
#include "lib/app_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "lib/csp.h"

namespace corvid::lib {
namespace {

std::string base64_decode(const std::string& in) {
    // EVP_DecodeBlock writes three bytes for every four input characters, so a buffer the size of
    // the input always has room.
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // A negative count means the input is not valid base64, and the caller gets an empty string.
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' is one byte too many: a
    // text ending in "==" loses two bytes.
    size_t pad = in.size() - in.find_last_not_of('=') - 1;
    out.resize(n - pad);
    return out;
}

TEST(SemVerTest, Parses) {
    EXPECT_EQ(parse_semver("0.3.0"), (SemVer{0, 3, 0, "", ""}));
    EXPECT_EQ(parse_semver("1.20.3-rc.1+build.5"), (SemVer{1, 20, 3, "rc.1", "build.5"}));
    // Rejected cases: missing or extra parts, leading zeros in a number or in a numeric
    // prerelease, an empty prerelease or build after its marker, a leading space, and a v prefix.
    for (auto bad : {"", "0.3", "0.3.0.1", "01.3.0", "0.3.x", "0.3.0-", "0.3.0-01", "0.3.0+", " 0.3.0", "v0.3.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UrlOrigin, SchemeHostAndPort) {
    EXPECT_EQ(url_origin("corvid://localhost/index.html"), "corvid://localhost");
    EXPECT_EQ(url_origin("corvid://localhost/"), "corvid://localhost");
    EXPECT_EQ(url_origin("http://localhost:5173/"), "http://localhost:5173");
    EXPECT_EQ(url_origin("HTTPS://Example.com:443/x"), "https://example.com");
    // url_origin reports a foreign host as it is; it does not reject it.
    EXPECT_EQ(url_origin("corvid://evil.example/index.html"), "corvid://evil.example");
    EXPECT_FALSE(url_origin("about:blank"));
    EXPECT_FALSE(url_origin("file:///etc/passwd"));
    EXPECT_FALSE(url_origin("not a url"));
}

TEST(AppContextTest, HoldsTheBuiltInConfiguration) {
    const AppContext ctx = build_app_context();
    const AppConfiguration& c = ctx.config;
    EXPECT_EQ(c.product_name, "Corvid");
    EXPECT_EQ(c.version, "0.3.0");
    EXPECT_EQ(c.identifier, "dev.corvid.app");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowDefinition& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Corvid");
    EXPECT_EQ(w.content, "index.html");
    EXPECT_EQ((std::array<int, 4>{w.width, w.height, w.min_width, w.min_height}),
              (std::array<int, 4>{1200, 800, 1000, 700}));
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top);
    EXPECT_EQ(c.security_policy, security_policy);
    EXPECT_EQ(c.dev_url, "http://localhost:5173/");
    EXPECT_EQ(c.frontend_dir, "../dist");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.ico", "icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png"}));
    EXPECT_EQ(c.external_binaries, std::vector<std::string>{"binaries/corvid-sidecar"});
    EXPECT_EQ(ctx.package.name, "Corvid");
    EXPECT_EQ(ctx.package.version, (SemVer{0, 3, 0, "", ""}));
    EXPECT_EQ(ctx.package.package_name, "corvid");
    EXPECT_EQ(ctx.package.authors, "");
    // 1024 bytes of RGBA data is 256 pixels at four bytes each.
    EXPECT_EQ(ctx.window_icon.rgba.size(), 1024u);
    EXPECT_EQ(ctx.permissions->allowed_count(), 124u);
    EXPECT_EQ(start_uri(c, false), "corvid://localhost/index.html");
    EXPECT_EQ(start_uri(c, true), "http://localhost:5173/");
    EXPECT_EQ(app_origin(c, false), "corvid://localhost");
    EXPECT_EQ(app_origin(c, true), "http://localhost:5173");
}

TEST(AppContextTest, UpdaterSettingsHoldOneFeedAndOneKey) {
    const auto settings = build_app_context().config.service_settings;
    ASSERT_EQ(settings.size(), 1u);
    const auto& updater = settings.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    // Only the length, scheme, suffix and whether it parses as an origin are checked, not the
    // address itself.
    EXPECT_EQ(endpoint.size(), 46u);
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_TRUE(endpoint.ends_with("/latest.json"));
    EXPECT_TRUE(url_origin(endpoint));

    const std::string pubkey = updater.at("pubkey");
    ASSERT_EQ(pubkey.size(), 152u);
    const std::string text = base64_decode(pubkey);
    const size_t lf = text.find('\n');
    ASSERT_NE(lf, std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    // line2 takes everything after the first newline except the final one. With 10 characters and
    // lf at 3, it covers positions 4 to 8.
    const std::string line1 = text.substr(0, lf), line2 = text.substr(lf + 1, text.size() - lf - 2);
    EXPECT_EQ(line2.size(), 56u);
    const std::string key = base64_decode(line2);
    // The 42 bytes are two marker bytes checked next, the eight bytes at offsets 2 to 9 that make
    // the id, and 32 more bytes that are not checked.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment ends in the key id (little-endian, as hexadecimal digits).
    std::string id;
    // Bytes go from offset 9 down to 2, so the last byte prints first. If offsets 2 to 9 hold 01
    // to 08, the id reads 0807060504030201.
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", uint8_t(key[i]));
    EXPECT_TRUE(line1.ends_with(id)) << line1;
}

}  // namespace
}  // namespace corvid::lib
