// The parts of ChildProcess that do not depend on the platform; the starting, waiting and killing
// are platform/posix/child_process.cpp and platform/win32/child_process.cpp.
#include "platform/child_process.h"

namespace nol::platform {

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Start(const std::string &program, const std::vector<std::string> &arguments,
                         const std::string &outputPath, const std::string &errorPath,
                         std::string *error) {
    if (running()) {
        *error = "a child process is running already";
        return false;
    }
    return Launch(program, arguments, outputPath, errorPath, error);
}

}  // namespace nol::platform
