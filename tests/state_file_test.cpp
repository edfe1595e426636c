// The state file in unusual places: a link to a record kept elsewhere, a file the
// player may not write, a pipe in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "state/place.h"

namespace {

const std::string fresh_c1 =
    "level=C1 kind=calibration actions=0/24 complete=no\n"
    "panel=[0 1 2 0 1] goal=[2 0 0 1 2] tone=violet\n";

}  // namespace

TEST(StateFile, SavedThroughASymbolicLink) {
    sandbox box;
    ASSERT_EQ(mkdir(box.path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(box.run({"start", "C1"}).status, 0);
    ASSERT_EQ(rename(box.state_path().c_str(), box.path("elsewhere/record.bin").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere/record.bin", box.state_path().c_str()), 0);

    run_result r = box.run({"probe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(box.state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    std::string record = read_file(box.path("elsewhere/record.bin"));
    ASSERT_EQ(record.size(), file_size);
    EXPECT_EQ(i32_at(record, level_offset(0, f_actions)), 1) << "C1's actions were not saved in the target";
    EXPECT_EQ(box.run({"status"}).out.substr(0, 51),
              "level=C1 kind=calibration actions=1/24 complete=no\n");
    // No temporary is left beside the link or beside its target.
    EXPECT_EQ(box.entries(),
              (std::vector<std::string>{".tesselbox_v15_state.bin", "elsewhere", "tesselbox"}));
    EXPECT_FALSE(std::filesystem::exists(box.path("elsewhere/.tesselbox_v15_state.tmp")));
}

// A pipe where the record should be reads as no record, never blocks, and is never
// replaced: the save fails instead.
TEST(StateFile, PipeInPlaceOfTheRecordReadsAsFreshAndStays) {
    sandbox box;
    ASSERT_EQ(mkfifo(box.state_path().c_str(), 0644), 0);
    run_result r = box.run({"status"});
    EXPECT_EQ(r.out, fresh_c1);
    EXPECT_EQ(r.status, 0);
    r = box.run({"start", "C1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "state: Operation not supported\n");
    EXPECT_EQ(r.status, 2);
    struct stat st;
    ASSERT_EQ(lstat(box.state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A record the player made read-only is not overwritten, as opening it for writing
// would fail; root may write anyway, as it always could.
TEST(StateFile, ReadOnlyRecordIsNotOverwritten) {
    REQUIRE_TOOL(setpriv, "setpriv");
    sandbox box;
    ASSERT_EQ(box.run({"start", "C1"}).status, 0);
    std::string before = box.read_state();
    chmod(box.state_path().c_str(), 0444);
    chmod(box.dir().c_str(), 0777);
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     box.exe(), "probe"};
    if (geteuid() != 0) args = {"--", box.exe(), "probe"};
    run_result r = box.run_as(setpriv, "setpriv", args, box.dir());
    EXPECT_EQ(r.out, "PROBE matches=0/5 band=far\n");
    EXPECT_EQ(r.err, "state: Permission denied\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(box.read_state(), before);
    EXPECT_EQ(box.entries(), (std::vector<std::string>{".tesselbox_v15_state.bin", "tesselbox"}));
}

// A file written in place (it has another link) is written only if it is still the
// one examined: someone who may rename in the directory can put another file at the
// name in between, and that file is left alone.
TEST(StateFile, InPlaceWritesOnlyTheFileThatWasExamined) {
    sandbox box;
    write_file(box.path("page"), "examined\n");
    ASSERT_EQ(link(box.path("page").c_str(), box.path("second").c_str()), 0);
    write_file(box.path("victim"), "someone else's\n");
    ASSERT_EQ(link(box.path("victim").c_str(), box.path("victim-link").c_str()), 0);
    place p;
    ASSERT_EQ(find_place(open(box.dir().c_str(), O_PATH | O_DIRECTORY), "page", p), 0);
    ASSERT_TRUE(p.exists);
    ASSERT_EQ(rename(box.path("victim-link").c_str(), box.path("page").c_str()), 0);
    char text[] = "new\n";
    struct iovec part = {text, 4};
    EXPECT_EQ(replace_file(p, &part, 1, 4, {"page.tmp", false, -1, 0, false}), EAGAIN);
    leave_place(p);
    EXPECT_EQ(read_file(box.path("victim")), "someone else's\n");
    EXPECT_EQ(read_file(box.path("second")), "examined\n");
}
