/*
 * Puts quotes only around arguments holding a space: copy and a b become copy "a b", and no
 * arguments give an empty string.
 */
#include "platform/command_line.h"

#include "base/text_format.h"

std::wstring JoinCommandLine(int argc, char** argv) {
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = FromUtf8(argv[i]);
        if (i > 1)
            line += L' ';
        if (arg.find(L' ') != std::wstring::npos) {
            line += L'"' + arg + L'"';
        } else {
            line += arg;
        }
    }
    return line;
}
