// Every skipped case written down with its reason, one line each, in the log
// that ctest prints once the run ends (tests/print-skips.cmake): ctest itself
// shows only "Skipped", and a reason seen only with -V is one nobody reads.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class SkipLog : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult& result = *info.result();
        if (!result.Skipped()) {
            return;
        }
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i) {
            if (result.GetTestPartResult(i).skipped()) {
                reason = result.GetTestPartResult(i).message();
            }
        }
        // One line a case: the reason's own line ends would split it.
        for (char& c : reason) {
            c = c == '\n' || c == '\t' ? ' ' : c;
        }
        // Appended whole in one write, so that cases run side by side by
        // ctest -j keep their lines apart.
        const std::string line =
            std::string(info.test_suite_name()) + "." + info.name() + "\t" + reason + "\n";
        std::ofstream(KORVANE_SKIP_LOG, std::ios::app) << line << std::flush;
    }
};

// Registered before main runs: the suites link gtest_main.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipLog);
    return true;
}();

}  // namespace
