// scan, discover, call-tool: not in this version.
#include <fmt/format.h>

#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

int not_available_verb(std::string_view verb) {
    return fail_one_shot({}, fmt::format("{}: not available in this corvid-sidecar", verb));
}

}  // namespace corvid::sidecar
