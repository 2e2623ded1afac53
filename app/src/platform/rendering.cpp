/*
 * Scans `dri_folder` for an entry whose name starts with "renderD"; a missing or unreadable
 * folder, or an error mid-scan, yields false.
 */
#include "platform/rendering.h"

#include <system_error>

namespace corvid::platform {

bool has_gpu_render_node(const std::filesystem::path& dri_folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace corvid::platform
