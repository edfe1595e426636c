// The verifier's options: --help and --version answer on standard output with
// status 0, as any program but tesselbox does; a file of either name is still
// verified when named as a path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"

namespace {

TEST(VerifyOptions, AnswerOnStandardOutput) {
    sandbox box;
    run_result version = box.run_as(TESSELBOX_VERIFY_EXE, "tesselbox-verify", {"--version"}, box.dir());
    EXPECT_EQ(version.out, "tesselbox-verify " + project_version + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);

    run_result help = box.run_as(TESSELBOX_VERIFY_EXE, "tesselbox-verify", {"--help"}, box.dir());
    EXPECT_EQ(help.out.rfind("usage: tesselbox-verify <export.json>...\n", 0), 0u) << help.out;
    for (const char* word : {"--help", "--version", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << " is not in\n" << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
}

TEST(VerifyOptions, FileOfAnOptionsNameIsReadAsAPath) {
    sandbox box;
    for (const char* name : {"--help", "--version"}) {
        SCOPED_TRACE(name);
        write_file(box.path(name), "[]");
        run_result v = box.run_as(TESSELBOX_VERIFY_EXE, "tesselbox-verify",
                                  {std::string("./") + name}, box.dir());
        EXPECT_EQ(v.out.rfind("INVALID ", 0), 0u) << v.out;
        EXPECT_EQ(v.status, 2);
    }
}

}  // namespace
