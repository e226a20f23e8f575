// Python's json module reads every golden session document, member by member in the
// file's order, and writing what it read back out by hand gives the file again.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/webrtc/session_document_cases.h"

namespace {

TEST(SessionDocumentsPython, JsonModuleReadsEveryGoldenFileInMemberOrder) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << python << " is missing (scripts/bootstrap installs it)";
    std::vector<std::string> argv = {python, std::string(KEZ_SOURCE_DIR) + "/tests/webrtc/read_golden.py"};
    for (const auto& c : KezTestDocuments::DocumentCases()) {
        argv.push_back(KezTestDocuments::GoldenPath("create_call", c.name));
        argv.push_back(KezTestDocuments::GoldenPath("update_session", c.name));
    }
    const std::string out = ::testing::TempDir() + "read_golden.out";
    interop::ChildProcess reader(argv, out);
    ASSERT_TRUE(reader.Started());
    reader.CloseInput();
    int status = -1;
    ASSERT_TRUE(reader.WaitExit(30000, &status)) << "the reader did not finish";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
}

}  // namespace
