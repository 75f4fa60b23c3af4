// Child processes (CreateProcessW) and free memory (Win32).
#include "platform/win32/internal.h"

#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/utf.h"

namespace nol::platform {
namespace {

// One argument quoted as CommandLineToArgvW reads it back.
void AppendArgument(std::wstring *line, const std::wstring &argument) {
    if (!line->empty()) line->push_back(L' ');
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    line->push_back(L'"');
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, L'\\');
    line->push_back(L'"');
}

std::wstring WideOf(const std::string &utf8) {
    const String wide = Utf8ToUtf16Lenient(utf8);
    return std::wstring(wide.begin(), wide.end());
}

HANDLE CreateOutput(const std::string &path) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return ::CreateFileW(WideOf(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool ChildProcess::Launch(const std::string &program, const std::vector<std::string> &arguments,
                          const std::string &outputPath, const std::string &errorPath,
                          std::string *error) {
    std::wstring line;
    AppendArgument(&line, WideOf(program));
    for (const std::string &argument : arguments) AppendArgument(&line, WideOf(argument));
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    win32::ScopedHandle input(::CreateFileW(L"NUL", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                            OPEN_EXISTING, 0, nullptr));
    win32::ScopedHandle output(CreateOutput(outputPath));
    win32::ScopedHandle errors(CreateOutput(errorPath));
    if (!input.valid() || !output.valid() || !errors.valid()) {
        *error = "cannot create the output files of '" + program + "' (error " +
                 std::to_string(::GetLastError()) + ")";
        if (output.valid()) ::DeleteFileW(WideOf(outputPath).c_str());
        if (errors.valid()) ::DeleteFileW(WideOf(errorPath).c_str());
        return false;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = errors.get();
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(WideOf(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &process)) {
        *error = "cannot start '" + program + "' (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    ::CloseHandle(process.hThread);
    handle_ = reinterpret_cast<intptr_t>(process.hProcess);
    status_ = -1;
    return true;
}

bool ChildProcess::Poll(int *status) {
    if (!running()) {
        *status = status_;
        return true;
    }
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return false;
    *status = Wait();
    return true;
}

int ChildProcess::Wait() {
    if (!running()) return status_;
    const auto process = reinterpret_cast<HANDLE>(handle_);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    handle_ = 0;
    status_ = static_cast<int>(code);
    return status_;
}

void ChildProcess::Kill() {
    if (!running()) return;
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
    Wait();
}

uint64_t AvailableMemory() {
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullAvailPhys;
}

}  // namespace nol::platform
