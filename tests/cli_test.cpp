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
