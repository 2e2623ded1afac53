// Prints the Content-Security-Policy header that the window sends with the
// page's document, built the way the page server builds it: the configured
// policy with the page's script hashes (one 'sha256-…' per script file) and,
// when given, a team aggregator's origin. The page's browser tests serve the
// built page with it.
//
// Usage: corvid_page_policy [--aggregator-url <url>] ['sha256-…' …]

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/csp.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> hashes;
    std::optional<std::string> aggregator_url;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--aggregator-url") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "usage: %s [--aggregator-url <url>] ['sha256-...' ...]\n", argv[0]);
                return 2;
            }
            aggregator_url = argv[++i];
        } else {
            hashes.push_back(arg);
        }
    }
    auto secured = corvid::lib::secure_document("", corvid::lib::security_policy, {}, hashes, aggregator_url);
    std::printf("%s\n", secured.policy.c_str());
    return 0;
}
