// Export to standard output and of odd trail bytes, and a smoke test of the harness.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"
#include "state/record.h"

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

// A damaged record may hold bytes JSON cannot carry raw; they leave as \u00XX, and
// the program's own special characters keep their single backslash.
TEST(Export, OddAuditBytesStayValidJson) {
    static state_record r;
    init_state(r);
    audit_append(r, "C1 \"q\" \\ tab\there \x7f \xc3\xa9 \x01");
    static unsigned char image[state_file_size];
    encode_state(r, image);
    sandbox box;
    box.write_state(std::string(reinterpret_cast<char*>(image), state_file_size));
    run_result e = box.run({"export", "out.json"});
    ASSERT_EQ(e.out, "EXPORTED out.json\n");
    std::string doc = read_file(box.path("out.json"));
    EXPECT_NE(doc.find("  \"audit\":[\n"
                       "    \"C1 \\\"q\\\" \\\\ tab\\u0009here \\u007f \\u00c3\\u00a9 \\u0001\"\n"
                       "  ]\n}\n"),
              std::string::npos)
        << doc;
    std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " +
                      box.path("out.json");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
