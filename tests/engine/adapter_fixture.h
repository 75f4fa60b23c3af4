// The fixture of the adapter tests: a fresh script for the engine doubles, the ANSI file-API
// mode, a temporary folder and a recording host callback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/rtpatch_adapter.h"
#include "fake_engine.h"
#include "platform/platform.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol::test {

using LoggedLine = std::pair<int32_t, std::string>;  // level, message
using LoggedLines = std::vector<LoggedLine>;

class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetFakeEngine();
        platform::SetFileApisToAnsi();
    }
    void TearDown() override { platform::SetFileApisToAnsi(); }

    // The complete doubles' folder in the library's form.
    static WString EngineFolder() { return LibPath(FakeEngineFolders::Complete()); }
    // A file of the temporary folder in the library's form.
    WString Path(const std::string &name) const { return LibPath((dir / name).string()); }

    LoggedLines Logged() const {
        LoggedLines lines;
        for (const CallbackEvent &e : rec.events) {
            if (e.cmd == CMD_LOG) lines.emplace_back(e.arg, e.text);
        }
        return lines;
    }
    std::vector<int32_t> ProgressReports() const {
        std::vector<int32_t> reports;
        for (const CallbackEvent &e : rec.events) {
            if (e.cmd == CMD_PROGRESS) reports.push_back(e.arg);
        }
        return reports;
    }
    bool Logs(const std::string &text) const { return rec.HasLine(text); }
    bool LogsCodePageChange() const {
        for (const auto &line : rec.Lines()) {
            if (line.rfind("Code page changed", 0) == 0) return true;
        }
        return false;
    }

    TempDir dir;
    CallbackRecorder rec;
};

}  // namespace nol::test
