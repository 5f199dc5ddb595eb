// The two captures of a disk into an image file.
#pragma once

#include "platform/types.h"

// Copies DSKn: sector by sector into a flat image. 0, 3 or 5.
int CaptureFlatImage(WindowHandle window, i32 deviceNumber, const wchar_t* imageFile);

// Copies DSKn:'s FAT16 volume into a compact KRV image. 0 or -1. targetBios is the
// volume's KRVBIOS list or nullptr.
int CaptureKrvImage(WindowHandle window, i32 deviceNumber, const char* targetBios,
                    const wchar_t* imageFile);
