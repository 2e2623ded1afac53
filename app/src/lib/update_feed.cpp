// The values of lib/update_feed.h from the build settings (see
// app/CMakeLists.txt), compiled on their own so that the tests' build, which
// names a feed of its own, can link its values in place of these.

#include "lib/update_feed.h"

namespace corvid::lib {

const std::string_view update_endpoint = CORVID_UPDATE_FEED_URL;
const std::string_view update_pubkey = CORVID_UPDATE_PUBLIC_KEY;

}  // namespace corvid::lib
