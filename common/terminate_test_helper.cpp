// Stands in for a sidecar in the image-name kill tests. "sleep" waits to be
// killed; "kill" runs the image-name kill on its own folder (it is itself
// named corvid-sidecar there) and reports that it survived.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/terminate.h"

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep") {
        for (;;) ::pause();
    }
    if (mode == "kill") {
        auto killed = corvid::common::kill_by_image_name("corvid-sidecar");
        std::printf("survived %zu\n", killed.size());
        return 0;
    }
    return 2;
}
