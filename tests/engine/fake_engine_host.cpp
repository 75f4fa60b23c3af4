// The test executable's side of the engine doubles: the one state they all read and write.
#include "fake_engine_control.h"

extern "C" __attribute__((visibility("default"))) FakeEngineState *FakeEngineHostState(void) {
    static FakeEngineState state;
    return &state;
}
