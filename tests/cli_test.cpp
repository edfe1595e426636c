// Smoke test of the harness itself; the behaviour tests live beside it.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Harness, FreshStatusLeavesNoFile) {
    sandbox box;
    run_result r = box.run({"status"});
    EXPECT_EQ(r.out,
              "level=C1 kind=calibration actions=0/24 complete=no\n"
              "panel=[0 1 2 0 1] goal=[2 0 0 1 2] tone=violet\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(box.state_exists());
}

// Standard output redirected to a file, as the harness does: the document and the
// EXPORTED line both arrive, in that order, nothing overwritten.
TEST(Export, ToStandardOutputRedirectedToAFile) {
    sandbox box;
    run_result r = box.run({"export", "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string tail = "  \"audit\":[\n  ]\n}\nEXPORTED /dev/stdout\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(0, 35), "{\n  \"benchmark\":\"TESSELBOX-v15\",\n  ");
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}
