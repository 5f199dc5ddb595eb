// Every text of the program, by identifier.
#pragma once

#include "base/text_id.h"

// The printf-style wide format of a text ("%s" takes a wide string). Constant
// storage: it lives as long as the program.
const wchar_t* TextFormat(TextId text);

// The program's version ("3.03.000").
const wchar_t* VodraVersion();
