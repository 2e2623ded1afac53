#include "platform/diagnostics.h"
#include "platform/process.h"

int main() {
    // The window comes with the desktop shell; until then the program only
    // checks that its sidecar stands beside it.
    auto sidecar = corvid::platform::sidecar_path();
    if (!sidecar) {
        corvid::platform::log_line(sidecar.error());
        return 1;
    }
    corvid::platform::log_line("Corvid 0.3.0: sidecar at " + sidecar->string() +
                               "; the window is not part of this build yet");
    return 0;
}
