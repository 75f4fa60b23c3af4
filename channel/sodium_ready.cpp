#include "channel/sodium_ready.h"

#include <sodium.h>

namespace nol::channel {

bool SodiumReady() {
    // sodium_init is safe to call from several threads; 1 means it ran before.
    static const int ready = sodium_init();
    return ready >= 0;
}

}  // namespace nol::channel
