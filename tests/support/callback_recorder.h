// A host callback for tests: records every call, and answers from a script.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"

namespace nol::test {

struct CallbackEvent {
    uint32_t cmd;
    int32_t arg;
    std::string text;  // the message part of a CMD_LOG line, after "p(..)t(..): "
    std::string line;  // the whole line as delivered
    void *userData;
};

class CallbackRecorder {
  public:
    // The answer to give for an event; 0 when unset.
    std::function<int32_t(const CallbackEvent &)> answer;
    std::vector<CallbackEvent> events;

    static int32_t Callback(uint32_t cmd, int32_t arg, const char *text, void *userData) {
        auto *self = static_cast<CallbackRecorder *>(userData);
        CallbackEvent event{cmd, arg, {}, text ? text : "", userData};
        if (text != nullptr) {
            const std::string line(text);
            const size_t colon = line.find("): ");
            event.text = colon == std::string::npos ? line : line.substr(colon + 3);
        }
        self->events.push_back(event);
        return self->answer ? self->answer(self->events.back()) : 0;
    }

    // The messages of CMD_LOG events, optionally only those at `level`.
    std::vector<std::string> Lines(int32_t level = -1) const {
        std::vector<std::string> out;
        for (const auto &e : events) {
            if (e.cmd == CMD_LOG && (level < 0 || e.arg == level)) out.push_back(e.text);
        }
        return out;
    }
    bool HasLine(const std::string &text, int32_t level = -1) const {
        for (const auto &l : Lines(level)) {
            if (l == text) return true;
        }
        return false;
    }
};

}  // namespace nol::test
