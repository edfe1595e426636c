#include "exports.h"

#include "harness.h"
#include "solve/solve.h"

commands perfect_run() { return perfect_playthrough(); }

commands penalty_run() {
    commands c = {{"probe"}, {"commit"}};
    solve_level(c, 0);
    solve_level(c, 1);
    solve_level(c, 2, {"deep-scan"});
    solve_level(c, 3, {"tap 0", "commit", "reset"});
    return c;
}

commands detour_run() {
    commands c;
    solve_level(c, 0);
    solve_level(c, 1);
    solve_level(c, 2, {"wait"});
    solve_level(c, 3);
    solve_level(c, 4, {"commit", "commit"});
    solve_level(c, 5);
    solve_level(c, 6, {"tap 1", "reset", "deep-scan"});
    return c;
}

commands full_trail_run() {
    commands c;
    solve_level(c, 0);
    solve_level(c, 1);
    solve_level(c, 2);
    c.push_back({"start", "E2"});
    // Past the 512 lines kept: the program drops the rest.
    for (int line = 22; line < 530; ++line) c.push_back({line % 22 == 0 ? "reset" : "probe"});
    return c;
}

std::string export_after(const commands& c) {
    sandbox box;
    play(box, c);
    return export_doc(box);
}
