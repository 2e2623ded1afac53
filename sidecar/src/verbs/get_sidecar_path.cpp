// get-sidecar-path: where this executable really is, or, in a per-user
// installation that updates itself, the path that stays the same across
// updates (R/current/corvid-sidecar).
#include <fmt/format.h>

#include <filesystem>

#include "common/install_layout.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

using json = nlohmann::json;

json get_sidecar_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {{"path", nullptr},
                {"ok", false},
                {"error", fmt::format("cannot resolve /proc/self/exe: {}", ec.message())}};
    return {{"path", common::stable_path_of(p).string()}};
}

int get_sidecar_path_verb(const Args& args) {
    auto flags = parse_flags(args, {});
    if (!flags) return fail_one_shot({"path"}, "get-sidecar-path: " + flags.error());
    return answer(get_sidecar_path());
}

}  // namespace corvid::sidecar
