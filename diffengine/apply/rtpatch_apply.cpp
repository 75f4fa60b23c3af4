// The exported entry point of patchw64.dll. It catches what is thrown below it, so no exception
// leaves the library.
#include <new>
#include <type_traits>

#include "common/rtpatch.h"
#include "diffengine/apply/apply_operation.h"
#include "diffengine/format/command_line.h"

// `wait` is accepted and ignored: every apply runs to its end before the call returns.
RTPATCH_EXPORT int32_t RTPatchApply32W(const rtpatch::Char *commandLine, rtpatch::MessageFn message,
                                       int32_t wait) {
    using rtpatch::ApplyCode;
    (void)wait;
    try {
        nol::diff::ApplyCommand command;
        if (!nol::diff::ParseCommandLine(commandLine, &command)) {
            return Value(ApplyCode::kBadCommandLine);
        }
        return Value(command.mode == nol::diff::ApplyCommand::Mode::kList
                         ? nol::diff::ListDifference(command.difference, message)
                         : nol::diff::ApplyDifference(command.folder, command.difference));
    } catch (const std::bad_alloc &) {
        return Value(ApplyCode::kOutOfMemory);
    } catch (...) {
        return Value(ApplyCode::kInternal);
    }
}

static_assert(std::is_same_v<decltype(&RTPatchApply32W), rtpatch::Apply32WFn>);
