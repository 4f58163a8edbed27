// Splitting a command line into words: blanks, quoted words, and the room given.
#include "lib/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the line by value because the parser needs a writable buffer. The words are copied into
// strings before that buffer goes away.
std::vector<std::string> split(std::string line, int max_words = 16) {
    // Filled with a non-null pointer, so the null checked at argv[n] must come from the parser.
    std::vector<char*> argv(max_words, (char*)"unset");
    int n = parse_command_line(&line[0], argv.data(), max_words);
    std::vector<std::string> words;
    for (int i = 0; i < n; i++) words.push_back(argv[i]);
    EXPECT_EQ(argv[n], nullptr);
    return words;
}

using WORDS = std::vector<std::string>;

TEST(ParseCommandLine, WordsAndQuotes) {
    EXPECT_EQ(split("prog -a \"two words\" 'single q' last"),
              (WORDS{"prog", "-a", "two words", "single q", "last"}));
    EXPECT_EQ(split("  lead\ttabs  "), (WORDS{"lead", "tabs"}));
    // Inside one kind of quote the other kind is an ordinary character.
    EXPECT_EQ(split("say \"it's\" 'a \"b\"'"), (WORDS{"say", "it's", "a \"b\""}));
    EXPECT_EQ(split("open \"never closed"), (WORDS{"open", "never closed"}));
    EXPECT_EQ(split(""), WORDS{});
    EXPECT_EQ(split("   "), WORDS{});
}

TEST(ParseCommandLine, StopsAtTheRoomGiven) {
    // The closing null takes one of the places: room for 3 gives two words, and room for 1 gives
    // none.
    EXPECT_EQ(split("a b c d", 3), (WORDS{"a", "b"}));
    EXPECT_EQ(split("a b", 1), WORDS{});
}

}  // namespace
