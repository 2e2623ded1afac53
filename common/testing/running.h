#pragma once

#include <chrono>

#include "common/process.h"

namespace corvid::testing {

// A process, with whatever it started, that runs for the length of a test.
struct Running {
    common::Spawned proc;
    ~Running() {
        if (!proc.child) return;
        proc.child->kill_tree();
        while (auto ev = proc.events->recv_for(std::chrono::seconds(5)))
            if (ev->kind == common::ProcessEvent::Kind::Terminated) break;
    }
};

}  // namespace corvid::testing
