// Splits a command line into words in place, for programs started from a
// text that holds their arguments.
#pragma once

// Cuts `line` into words separated by white space; a word that begins with a
// single or double quote runs to the matching quote, which is removed. Stores
// at most max_words-1 word pointers in argv, then a null pointer, and
// returns the number of words stored. Words beyond the room are ignored.
int parse_command_line(char* line, char** argv, int max_words);
