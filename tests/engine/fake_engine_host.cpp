// The test executable's side of the engine doubles: the one state they all read and write.
#include "fake_engine_control.h"

#if defined(_WIN32)
#define FAKE_ENGINE_HOST_EXPORT __declspec(dllexport)
#else
#define FAKE_ENGINE_HOST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_ENGINE_HOST_EXPORT FakeEngineState *FakeEngineHostState(void) {
    static FakeEngineState state;
    return &state;
}
