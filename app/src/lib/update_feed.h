#pragma once

// The update feed's HTTPS address and base64 of the minisign-format Ed25519
// public key that signs its updates. Build settings: the CMake cache
// variables CORVID_UPDATE_FEED_URL and CORVID_UPDATE_PUBLIC_KEY, both empty
// in a build without a feed (the default for a build from source).

#include <string_view>

namespace corvid::lib {

extern const std::string_view update_endpoint;
extern const std::string_view update_pubkey;

}  // namespace corvid::lib
