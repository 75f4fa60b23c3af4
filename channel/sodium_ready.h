// libsodium's one-time set-up (its processor feature checks and random source), made before any
// of its functions runs.
#pragma once

namespace nol::channel {

// True once libsodium can be used; false when it could not be set up (no random source).
bool SodiumReady();

}  // namespace nol::channel
