#pragma once

// The tests' way to run a program as nobody lives in common/ (the back
// end's tests use it too).

#include "common/testing/other_user.h"

namespace corvid::sidecar::testing {
using corvid::testing::as_nobody;
using corvid::testing::nobody_uid;
}  // namespace corvid::sidecar::testing
