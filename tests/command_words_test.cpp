// The copies of the command words that live outside the program, held against the
// program's own help text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// help, then the first word of each line the help text lists under "commands:".
std::vector<std::string> command_words() {
    sandbox box;
    std::string help = box.run({"help"}).out;
    std::size_t from = help.find("commands:\n");
    std::size_t to = help.find("\n\n", from);
    std::istringstream listed(help.substr(from + 10, to - from - 10));
    std::vector<std::string> words = {"help"};
    for (std::string line; std::getline(listed, line);) {
        std::string word = line.substr(2, line.find(' ', 2) - 2);
        if (words.back() != word) words.push_back(word);
    }
    return words;
}

}  // namespace

TEST(CommandWords, HelpListsEveryCommand) {
    EXPECT_EQ(command_words(),
              (std::vector<std::string>{"help", "list", "start", "status", "tap", "wait", "sense",
                                        "probe", "deep-scan", "commit", "reset", "score",
                                        "export"}));
}

TEST(CommandWords, FuzzDictionaryHoldsEveryCommandWord) {
    std::string dict = read_file(std::string(TESSELBOX_SOURCE_DIR) + "/fuzz/state_fuzz.dict");
    ASSERT_FALSE(dict.empty());
    for (const std::string& w : command_words()) {
        EXPECT_NE(dict.find("\n\"" + w + "\"\n"), std::string::npos) << w;
    }
}
