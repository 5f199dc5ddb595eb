#include "capture/krv_layout.h"

KrvVolumeLayout ReadKrvVolumeLayout(const u8* bootSector) {
    KrvVolumeLayout layout{};
    layout.dwBytesPerSector = LoadLe16(bootSector + BPB_BytesPerSec);
    layout.dwSectorsPerCluster = bootSector[BPB_SecPerClus];
    layout.dwNumFats = bootSector[BPB_NumFATs];
    layout.dwSectorsPerFat = LoadLe16(bootSector + BPB_FATSz16);
    layout.dwRootEntries = LoadLe16(bootSector + BPB_RootEntCnt);
    // The volume engine keeps the hidden sectors in 16 bits; the capture writes the
    // FAT copies where it puts them, so the reader must count the same way.
    u32 hidden = LoadLe32(bootSector + BPB_HiddSec) & 0xFFFF;
    layout.dwFirstFatSector = hidden + LoadLe16(bootSector + BPB_RsvdSecCnt);
    layout.dwRootDirSector = layout.dwFirstFatSector + layout.dwNumFats * layout.dwSectorsPerFat;
    u32 entriesPerSector = layout.dwBytesPerSector / DIRENT_SIZE;
    layout.dwRootDirSectors =
        entriesPerSector == 0 ? 0
                              : (layout.dwRootEntries + entriesPerSector - 1) / entriesPerSector;
    layout.dwFirstDataSector = layout.dwRootDirSector + layout.dwRootDirSectors;
    return layout;
}
