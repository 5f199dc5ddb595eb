// Process entry: hands the entry routine the command line as one string.

#include "app/run_options.h"
#include "fat/own_mount.h"
#include "platform/command_line.h"
#include "platform/descriptors.h"

int main(int argc, char** argv) {
    // Before anything is opened: no disk may take the number of a closed standard stream.
    HoldStandardStreams();
    // "\Hard Disk\" without a host mount of DSK1: is the tool's own mount.
    FlashDiskOwnMount ownMount;
    SetHardDiskVolume(&ownMount);
    std::wstring commandLine = JoinCommandLine(argc, argv);
    return VodraMain(commandLine.c_str());
}
