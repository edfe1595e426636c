// Both tools on several threads: a few hundred exports of every kind (verified,
// forged, not JSON, not exports, repeated members, numbers past 64 bits, missing
// files) give the same bytes, status and page for any -j, in the order of the
// files; a count of threads that is not a whole number from 1 is a usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports.h"
#include "harness.h"

namespace {

run_result run_tool(const char* exe, const char* name, const sandbox& box,
                    const std::vector<std::string>& args) {
    return box.run_as(exe, name, args, box.dir());
}

// The same document with `from` (which it holds) replaced by `to`.
std::string with(std::string doc, const std::string& from, const std::string& to) {
    doc.replace(doc.find(from), from.size(), to);
    return doc;
}

// Writes the mixed exports into `box` and returns their names in a shuffled order.
std::vector<std::string> mixed_exports(const sandbox& box) {
    const std::string good = export_after(penalty_run());
    const std::string full = export_after(full_trail_run());
    const std::vector<std::string> kinds = {
        good,
        full,
        with(good, "tone=violet", "tone=cyan"),
        with(good, "\"total_score\":30", "\"total_score\":31"),
        with(good, "\"total_score\":30", "\"total_score\":18446744073709551616"),
        with(good, "\"total_score\":30", "\"total_score\":-99999999999999999999"),
        with(good, "\"total_score\":30", "\"total_score\":30.0"),
        with(good, "\"total_score\":30", "\"total_score\":30,\"total_score\":30"),
        with(good, "\"resets\":0", "\"resets\":0,\"resets\":1"),
        good.substr(0, good.size() / 2),
        good + "x",
        "[1,2,3]",
        with(good, "\"name\":\"C1\"", "\"name\":\"C1\",\"extra\":{\"a\":1,\"a\":2}"),
    };
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        const std::size_t kind = static_cast<std::size_t>(i * 5) % (kinds.size() + 1);
        std::string name = std::to_string(i);
        name.insert(0, 1, 'e').append(".json");
        // One in every kinds.size() + 1 is never written: a file that is missing.
        if (kind < kinds.size()) write_file(box.path(name), kinds[kind]);
        names.push_back(name);
    }
    return names;
}

TEST(Jobs, EveryCountOfThreadsGivesTheSameBytes) {
    sandbox box;
    const std::vector<std::string> files = mixed_exports(box);
    struct tool {
        const char* exe;
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<tool> tools = {
        {TESSELBOX_VERIFY_EXE, "tesselbox-verify", {}},
        {TESSELBOX_REPORT_EXE, "tesselbox-report", {}},
        {TESSELBOX_REPORT_EXE, "tesselbox-report", {"--csv"}},
        {TESSELBOX_REPORT_EXE, "tesselbox-report", {"--html", "page.html"}},
    };
    for (const tool& t : tools) {
        std::string first_out, first_err, first_page;
        int first_status = -1;
        for (const char* jobs : {"1", "2", "16"}) {
            std::vector<std::string> args = {"-j", jobs};
            args.insert(args.end(), t.options.begin(), t.options.end());
            args.insert(args.end(), files.begin(), files.end());
            run_result r = run_tool(t.exe, t.name, box, args);
            const std::string page = t.options.empty() || t.options[0] != "--html"
                                         ? ""
                                         : read_file(box.path("page.html"));
            if (first_status < 0) {
                first_out = r.out;
                first_err = r.err;
                first_page = page;
                first_status = r.status;
                EXPECT_EQ(r.status, 1) << t.name;  // forged ones are among them
                EXPECT_NE(r.err.find("e11.json: No such file or directory\n"), std::string::npos);
                continue;
            }
            EXPECT_EQ(r.out, first_out) << t.name << " -j " << jobs;
            EXPECT_EQ(r.err, first_err) << t.name << " -j " << jobs;
            EXPECT_EQ(page, first_page) << t.name << " -j " << jobs;
            EXPECT_EQ(r.status, first_status) << t.name << " -j " << jobs;
        }
    }
    // The verifier's lines follow the files' order, and each kind reads as before.
    run_result v = run_tool(TESSELBOX_VERIFY_EXE, "tesselbox-verify", box,
                            [&] {
                                std::vector<std::string> a = {"--jobs", "16"};
                                a.insert(a.end(), files.begin(), files.begin() + 14);
                                return a;
                            }());
    EXPECT_EQ(v.out,
              "e0.json: VERIFIED total_score=30\n"
              "e1.json: INVALID not an export document: total_score\n"
              "e2.json: INVALID not JSON\n"
              "e3.json: UNPROVEN audit holds 512 entries and may have been cut: final counters not checked\n"
              "e4.json: INVALID not an export document: total_score\n"
              "e5.json: INVALID not an export document: document\n"
              "e6.json: MISMATCH line=3 claimed=\"C1 tap 0 -> tone=cyan\" replayed=\"C1 tap 0 -> tone=violet\"\n"
              "e7.json: INVALID not an export document: repeated member \"total_score\"\n"
              "e8.json: INVALID not an export document: repeated member \"a\"\n"
              "e9.json: MISMATCH field=total_score claimed=31 replayed=30\n"
              "e10.json: INVALID not an export document: repeated member \"resets\"\n"
              "e12.json: INVALID not an export document: total_score\n"
              "e13.json: INVALID not JSON\n");
}

TEST(Jobs, ACountThatIsNoWholeNumberFromOneIsAUsageError) {
    sandbox box;
    write_file(box.path("good.json"), export_after(penalty_run()));
    for (const char* exe : {TESSELBOX_VERIFY_EXE, TESSELBOX_REPORT_EXE}) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-j", "0", "good.json"},
                                                   {"-j", "-1", "good.json"},
                                                   {"--jobs", "x", "good.json"},
                                                   {"-j", "2x", "good.json"},
                                                   {"-j"}}) {
            run_result r = run_tool(exe, "tool", box, args);
            EXPECT_EQ(r.status, 2) << exe << " " << args[1 % args.size()];
            EXPECT_EQ(r.out, "") << exe;
            EXPECT_NE(r.err.find("needs a number of threads"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
        run_result ok = run_tool(exe, "tool", box, {"-j", "1", "good.json"});
        EXPECT_EQ(ok.status, 0) << exe << ok.err;
    }
}

}  // namespace
