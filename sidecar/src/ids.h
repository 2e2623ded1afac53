#pragma once

#include <string>

namespace corvid::sidecar {

// A fresh random id (a version-4 UUID in lower case): a capture's session
// id, a run's capture id prefix, proxy mode's capture secret.
std::string new_session_id();

}  // namespace corvid::sidecar
