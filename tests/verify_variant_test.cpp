// The verifier on variant games played by the real program: a full-score export
// verifies on its own seed's levels alone, rebuilt from the seed whatever cache the
// game kept; another seed, a withheld one or none at all does not verify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness.h"
#include "layout.h"
#include "play.h"
#include "variant_play.h"

namespace {

run_result verify_doc(const sandbox& box, const std::string& doc) {
    write_file(box.path("check.json"), doc);
    return box.run_as(TESSELBOX_VERIFY_EXE, "tesselbox-verify", {"check.json"}, box.dir());
}

std::string variant_member(const std::string& seed) { return "\"variant\":\"" + seed + "\""; }

}  // namespace

TEST(VerifyVariant, FullScoreVerifiesOnItsOwnSeedAlone) {
    const std::string seed = "31415926535";
    sandbox box;
    write_variant(box, seed + "\n");
    play(box, variant_playthrough(31415926535));
    const std::string doc = export_doc(box);
    EXPECT_EQ(doc.substr(0, doc.find("\"levels\"")),
              "{\n  \"benchmark\":\"" + benchmark_name + "\",\n  " + variant_member(seed) + ",\n  ");

    const struct {
        const char* what;
        std::string doc;
        std::string out;
        int status;
    } cases[] = {
        {"as exported", doc, "VERIFIED total_score=100 variant=" + seed + "\n", 0},
        // The first tap already tells the levels apart.
        {"another seed", replaced(doc, variant_member(seed), variant_member("31415926536")),
         "MISMATCH line=1 claimed=\"C1 tap 1 -> tone=violet\" replayed=\"C1 tap 1 -> tone=cyan\"\n",
         1},
        {"withheld", replaced(doc, variant_member(seed), variant_member("withheld")),
         "UNPROVEN variant withheld\n", 3},
        {"no variant: the fixed levels", replaced(doc, "  " + variant_member(seed) + ",\n", ""),
         "MISMATCH line=3 claimed=\"C1 tap 3 -> tone=amber\" replayed=\"C1 tap 3 -> tone=cyan\"\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = verify_doc(box, c.doc);
        // The first line says why; a mismatch goes on to list the rest.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out);
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("VERIFIED"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
    }
}

// A cache forged to hold another seed's levels under this seed's name: the game
// plays them, as its own shortcut, but its export does not verify on the seed.
TEST(VerifyVariant, ForgedCacheIsNeverTrusted) {
    const std::uint64_t seed = 12345, other = 777;
    sandbox source;
    write_variant(source, std::to_string(other) + "\n");
    ASSERT_EQ(source.run({"status"}).status, 0);
    std::string cache = read_file(source.path(variant_cache));
    // The seed after the 8-byte tag, then the check (FNV-1a over all before it) at the
    // end, both little-endian.
    ASSERT_EQ(cache.size(), 8 + 8 + level_count * 51 + 8u);
    auto put = [&](std::size_t at, std::uint64_t v) {
        for (int k = 0; k < 8; ++k) cache[at + k] = static_cast<char>(v >> (8 * k));
    };
    put(8, seed);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t k = 0; k + 8 < cache.size(); ++k) {
        h = (h ^ static_cast<unsigned char>(cache[k])) * 0x100000001b3ULL;
    }
    put(cache.size() - 8, h);

    // Planted by another user, as anyone may in a directory open to all, it is not
    // taken: the game plays the seed's own levels and keeps a cache of its own.
    if (geteuid() == 0) {
        sandbox planted;
        write_variant(planted, std::to_string(seed) + "\n");
        write_file(planted.path(variant_cache), cache);
        ASSERT_EQ(chown(planted.path(variant_cache).c_str(), 4251, 4251), 0);
        play(planted, variant_playthrough(seed));
        EXPECT_EQ(planted.run({"score"}).out.substr(0, 13), "TOTAL 100/100");
        EXPECT_NE(read_file(planted.path(variant_cache)), cache);
    }

    sandbox box;
    write_variant(box, std::to_string(seed) + "\n");
    write_file(box.path(variant_cache), cache);
    play(box, variant_playthrough(other));
    ASSERT_EQ(read_file(box.path(variant_cache)), cache);  // taken as it is
    const std::string doc = export_doc(box);
    ASSERT_NE(doc.find("\"total_score\":100"), std::string::npos);
    ASSERT_NE(doc.find(variant_member("12345")), std::string::npos);
    run_result r = verify_doc(box, doc);
    EXPECT_EQ(r.out.rfind("MISMATCH line=", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("VERIFIED"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}
