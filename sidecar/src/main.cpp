#include <string>
#include <string_view>

#include "platform/diagnostics.h"

int main(int argc, char** argv) {
    std::string_view verb = argc > 1 ? argv[1] : "";
    corvid::platform::log_line("corvid-sidecar: unknown verb '" + std::string(verb) + "'");
    return 2;
}
