// Process entry: hands the entry routine the command line as one string.

#include "app/run_options.h"
#include "platform/command_line.h"

namespace {
int g_moduleMarker;
}  // namespace

int main(int argc, char** argv) {
    std::wstring commandLine = JoinCommandLine(argc, argv);
    return VodraMain(&g_moduleMarker, commandLine.c_str());
}
