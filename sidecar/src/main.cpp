// corvid-sidecar: the capture companion of Corvid. The verb is the first
// argument; see sidecar/README.md. Each verb lives in verbs/.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.h"
#include "verbs/verbs.h"

namespace {

using namespace corvid::sidecar;

// A verb's name, compared exactly with the first argument, and the function that runs it; what the
// function returns becomes the exit status.
struct Verb {
    std::string_view name;
    int (*run)(const Args& args);
};

constexpr std::array verbs = {
    Verb{"serve", serve_verb},
    Verb{"get-traces", get_traces_verb},
    Verb{"test-pipeline", test_pipeline_verb},
    Verb{"get-sidecar-path", get_sidecar_path_verb},
    Verb{"stdio", stdio_verb},
    Verb{"http", http_verb},
    Verb{"discover", discover_verb},
    Verb{"call-tool", call_tool_verb},
    Verb{"scan", scan_verb},
};

}  // namespace

int main(int argc, char** argv) {
    std::string_view verb = argc > 1 ? argv[1] : "";
    // The flags after the verb: with argc 1 both ends are argv + 1, and with argc 0 both are argv,
    // so the range is empty either way.
    Args args(argv + std::min(argc, 2), argv + argc);
    for (const auto& v : verbs) {
        if (v.name == verb) return v.run(args);
    }
    // A missing verb and an unknown one both log one line and end with status 2.
    corvid::common::log_line(verb.empty() ? "usage: corvid-sidecar <verb> [flags…]; see the README"
                                          : fmt::format("unknown verb '{}'", verb));
    return 2;
}
