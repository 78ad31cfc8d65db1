// The failure report of the tests that run the recorder: a test that failed
// after the recorder ended itself on its oversleep check says so, with the
// recorder's lines; any other failure, and a test that passed, get no such
// note. The staged tests below fail on purpose; main() checks their reports.
#include "libs_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs three staged tests in its own gtest run and then judges the failure text they left. stage
// writes recorder and board output into a new TestRoot and deletes it, which is when the note is
// expected to join a failed test's report. The Reports listener gathers that text by test name,
// and main compares it after RUN_ALL_TESTS, returning 0 only if the checks hold.
const char kNote[] = "the recorder ended on its own oversleep check: the machine starved it\n";
const std::string kOversleep = "E: Long timeout (8934, max 3720) in poll().\n"
                               "I: Application will be terminated with errors\n";

// Paths in the order stage was called; main takes the first as the root of the oversleep failure.
std::vector<std::string> g_roots;
std::map<std::string, std::string> g_reports;

// Only failed results are stored, so a test that passed has no entry in g_reports at all.
class Reports : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override { name_ = test.name(); }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            g_reports[name_] += std::string(result.message()) + "\n";
    }
    // Kept from the test's start, because a part result does not say which test it belongs to.
    std::string name_;
};

void stage(const std::string& recorder_output)
{
    // Held by pointer so that the delete below ends the root while the test is still running, and
    // what its destructor reports counts for that test.
    vqe_testing::TestRoot* root = new vqe_testing::TestRoot;
    g_roots.push_back(root->path());
    root->writeFile("tmp/app.out", "I: linked\n" + recorder_output);
    root->writeFile("tmp/board.out", "ready\n");
    delete root;
}

} // namespace

TEST(Staged, FailsAfterTheRecorderOverslept)
{
    // Recorded before stage is called, so that the root's destructor finds a test that has already
    // failed.
    ADD_FAILURE() << "the recorder's status";
    stage(kOversleep + "I: a\nI: b\nI: c\nI: d\nI: e\n");
}

TEST(Staged, FailsForAnotherReason)
{
    ADD_FAILURE() << "the recorder's status";
    // Shares the words "Long timeout" with the real oversleep line but lacks the figures and
    // poll(), so a loose match would be caught.
    stage("E: Long timeout waiting for the disks\n");
}

TEST(Staged, PassesAfterTheRecorderOverslept)
{
    stage(kOversleep);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Reports);
    std::cout << "The staged tests fail on purpose; what is checked is the report of their failures.\n";
    const int run = RUN_ALL_TESTS();
    for (const std::string& root : g_roots)
        std::filesystem::remove_all(root);

    int wrong = 0;
    const auto check = [&](bool ok, const std::string& what) {
        std::cout << (ok ? "ok:    " : "WRONG: ") << what << "\n";
        wrong += !ok;
    };
    // operator[] makes an empty entry if nothing was reported; the find then misses and the check
    // prints WRONG.
    const std::string& overslept = g_reports["FailsAfterTheRecorderOverslept"];
    const size_t note = overslept.find(kNote);
    check(note != std::string::npos, "a failure after the oversleep names it");
    if (note != std::string::npos && !g_roots.empty()) {
        // Six lines are expected, each indented by two spaces: the two oversleep lines and I: a to
        // I: d. I: linked comes before them and I: e after, so neither belongs.
        const std::string expected = g_roots[0] + "/tmp/app.out:\n"
                                     "  E: Long timeout (8934, max 3720) in poll().\n"
                                     "  I: Application will be terminated with errors\n"
                                     "  I: a\n  I: b\n  I: c\n  I: d\n";
        // sizeof counts the closing zero of kNote, so the 1 is taken off to land just behind the
        // note.
        check(overslept.compare(note + sizeof kNote - 1, expected.size(), expected) == 0,
              "with the recorder's lines from the oversleep on");
        check(overslept.find("I: e") == std::string::npos, "and not all of its log");
        check(overslept.find("the recorder's status") < note, "after the test's own failure");
    }
    const std::string& other = g_reports["FailsForAnotherReason"];
    check(other.find("the recorder's status") != std::string::npos && other.find("starved") == std::string::npos,
          "another failure is reported as it was");
    // count() is used because operator[] would create the very entry whose absence is checked.
    check(g_reports.count("PassesAfterTheRecorderOverslept") == 0, "a test that passed stays passed");
    check(run != 0, "the staged failures stay failures");
    return wrong == 0 ? 0 : 1;
}
