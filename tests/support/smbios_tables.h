// SMBIOS entry points as the kernel exports them, for the tests of the BIOS
// identification.
#pragma once

#include <vector>

#include "base/types.h"

// The sum of count bytes of bytes from from, as the entry points' checksums add them.
u8 Sum(const std::vector<u8>& bytes, size_t from, size_t count);

// A 2.x entry point for table, of count structures: the table lies at some physical
// address the view does not include.
std::vector<u8> EntryPoint2(const std::vector<u8>& table, u16 count);
