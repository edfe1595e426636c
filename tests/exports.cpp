#include "exports.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "catalogue/catalogue.h"
#include "harness.h"
#include "rules/action.h"
#include "solve/solve.h"

namespace {

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The level's state after `before`, played from its start with the program's rules.
level_state after(int level, const std::vector<std::string>& before) {
    auto r = std::make_unique<state_record>();
    init_state(*r);
    r->current_level = level;
    for (const std::string& b : before) {
        std::vector<std::string> w = split(b);
        const action_form* f = std::begin(action_forms);
        while (f->word != w.at(0)) ++f;
        std::vector<char*> args;
        for (std::size_t k = 1; k < w.size(); ++k) args.push_back(w[k].data());
        action a{};
        EXPECT_EQ(read_command(f->kind, args.data(), a), nullptr) << b;
        apply_action(*r, a);
    }
    return r->levels[level];
}

}  // namespace

void solve_level(commands& c, int level, const std::vector<std::string>& before) {
    if (level > 0) c.push_back({"start", level_at(level).name});
    for (const std::string& b : before) c.push_back(split(b));
    std::optional<std::vector<action>> moves = fewest_moves(level, after(level, before));
    EXPECT_TRUE(moves.has_value()) << level_at(level).name;
    for (const action& m : moves.value_or(std::vector<action>{})) c.push_back(command_words(m));
    c.push_back({"commit"});
}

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
    for (const auto& args : c) {
        run_result r = box.run(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    }
    run_result r = box.run({"export", "result.json"});
    EXPECT_EQ(r.out, "EXPORTED result.json\n");
    return read_file(box.path("result.json"));
}
