// Stands in for a sidecar in the image-name kill tests. "sleep" waits to be
// killed; "kill" runs the image-name kill on its own folder (it is itself
// named corvid-sidecar there) and reports that it survived. "spawn" starts
// a child from a thread that then ends, prints the child's pid once that
// thread is gone a while, and waits to be killed (the process tests);
// "spawn outlive" starts one that is to outlive it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "common/process.h"
#include "common/terminate.h"

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep") {
        for (;;) ::pause();
    }
    if (mode == "spawn") {
        std::unique_ptr<corvid::common::Child> child;
        std::thread([&] {
            corvid::common::Command command{"sleep", {"600"}, {}, {}};
            command.outlive_parent = argc > 2 && std::string_view(argv[2]) == "outlive";
            auto spawned = corvid::common::spawn(command);
            if (spawned) child = std::move(spawned->child);
        }).join();
        if (!child) return 1;
        // Time for a signal tied to the ended thread to land.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("%d\n", static_cast<int>(child->pid()));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "kill") {
        auto killed = corvid::common::kill_by_image_name("corvid-sidecar");
        std::printf("survived %zu\n", killed.size());
        return 0;
    }
    return 2;
}
