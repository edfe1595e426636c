// Export to standard output, of odd trail bytes and of every counter in its own
// member, and a smoke test of the harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "layout.h"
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

// Every counter of every level different, each in its own member: each row of the
// export's format reads its own field, which the verifier, walking the same rows,
// could not tell.
TEST(Export, EachMemberReadsItsOwnField) {
    sandbox box;
    ASSERT_EQ(box.run({"tap", "0"}).status, 0);
    std::string image = box.read_state();
    const auto set = [&](std::size_t at, std::int32_t v) {
        for (int k = 0; k < 4; ++k) image.at(at + k) = static_cast<char>(v >> (8 * k) & 0xff);
    };
    for (int i = 0; i < 7; ++i) {
        set(level_offset(i, f_actions), 9 + i);
        set(level_offset(i, f_resets), 100 + i);
        set(level_offset(i, f_deep_scans), 4);
        set(level_offset(i, f_failed_commits), 5);
        set(level_offset(i, f_complete), i % 2);
        set(level_offset(i, f_score), 6 + i);
    }
    box.write_state(image);
    ASSERT_EQ(box.run({"export", "out.json"}).out, "EXPORTED out.json\n");
    const std::string doc = read_file(box.path("out.json"));
    const std::string levels_on =
        "  \"levels\":[\n"
        "    {\"name\":\"C1\",\"evaluation\":false,\"complete\":false,\"actions\":9,\"budget\":24,"
        "\"score\":6,\"resets\":100,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"C2\",\"evaluation\":false,\"complete\":true,\"actions\":10,\"budget\":28,"
        "\"score\":7,\"resets\":101,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"E1\",\"evaluation\":true,\"complete\":false,\"actions\":11,\"budget\":18,"
        "\"score\":8,\"resets\":102,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"E2\",\"evaluation\":true,\"complete\":true,\"actions\":12,\"budget\":22,"
        "\"score\":9,\"resets\":103,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"E3\",\"evaluation\":true,\"complete\":false,\"actions\":13,\"budget\":24,"
        "\"score\":10,\"resets\":104,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"E4\",\"evaluation\":true,\"complete\":true,\"actions\":14,\"budget\":26,"
        "\"score\":11,\"resets\":105,\"deep_scans\":4,\"failed_commits\":5},\n"
        "    {\"name\":\"E5\",\"evaluation\":true,\"complete\":false,\"actions\":15,\"budget\":30,"
        "\"score\":12,\"resets\":106,\"deep_scans\":4,\"failed_commits\":5}\n"
        "  ],\n"
        "  \"total_score\":50,\n"
        "  \"max_score\":100,\n"
        "  \"audit\":[\n"
        "    \"C1 tap 0 -> tone=violet\"\n"
        "  ]\n"
        "}\n";
    std::size_t at = doc.find("  \"levels\"");
    ASSERT_NE(at, std::string::npos) << doc;
    EXPECT_EQ(doc.substr(at), levels_on);
}
