#pragma once

#include <string>

namespace corvid::sidecar {

// A fresh random id (a version-4 UUID in lower case): a capture's session
// id, proxy mode's capture secret.
std::string new_session_id();

// A fresh random prefix for the capture ids of one run (20 hexadecimal
// digits): short, since every stored record keeps its capture id, and wide
// enough (80 bits) that no two runs writing one store ever share it.
std::string new_capture_run();

}  // namespace corvid::sidecar
