// The command line as the entry routine takes it: one wide string.
#pragma once

#include <string>

// Arguments after the program's name joined by single spaces; one that holds a
// space is put between double quotes, so that the tokenizer gives it back whole.
std::wstring JoinCommandLine(int argc, char** argv);
