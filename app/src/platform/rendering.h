#pragma once

#include <filesystem>

namespace corvid::platform {

// Whether the machine has a GPU that Mesa can draw with: a DRM render node
// (renderD*) in `dri_folder`. Without one, OpenGL is Mesa's software
// renderer.
bool has_gpu_render_node(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace corvid::platform
