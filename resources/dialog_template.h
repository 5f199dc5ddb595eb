// Dialog templates: the progress dialog IDD_PROGRESS kept with the program's
// resources, and the reader of the template layout.
//
// A template is laid out like a classic in-memory dialog template, all values
// little-endian, strings as zero-terminated UTF-16 code units:
//
//   offset  size  field
//   0       4     window style (WS_*, DS_*)
//   4       4     extended style (WS_EX_*)
//   8       2     number of controls
//   10      2     x, dialog units (signed)
//   12      2     y, dialog units (signed)
//   14      2     width, dialog units
//   16      2     height, dialog units
//   18      ...   menu: 0x0000 for none (0xFFFF and an ordinal, or a string, are skipped)
//           ...   window class: 0x0000 for the standard dialog class (same forms)
//           ...   caption, a string
//           ...   only with DS_SETFONT: point size (2 bytes), then the font name
//
// Then each control, starting on a 4-byte boundary counted from the template start:
//
//   0       4     style
//   4       4     extended style
//   8       2     x      10  2  y      12  2  width      14  2  height (dialog units)
//   16      2     control id
//   18      ...   class: 0xFFFF and a class atom (0x0082 static), or a class name string
//           ...   text: a string (0xFFFF and an ordinal is read as an empty text)
//           ...   creation data: its byte count (2 bytes), then that many bytes
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

inline constexpr int IDD_PROGRESS = 106;
inline constexpr int IDC_PROGRESS = 1000;
inline constexpr int IDC_STATUS = 1004;
inline constexpr int IDC_MESSAGE = 1005;

// Window styles.
inline constexpr u32 WS_POPUP = 0x80000000;
inline constexpr u32 WS_CHILD = 0x40000000;
inline constexpr u32 WS_VISIBLE = 0x10000000;
inline constexpr u32 WS_CAPTION = 0x00C00000;  // a border and a title bar
inline constexpr u32 WS_BORDER = 0x00800000;
inline constexpr u32 WS_SYSMENU = 0x00080000;  // the system menu and its close button
inline constexpr u32 WS_GROUP = 0x00020000;
inline constexpr u32 WS_EX_TOPMOST = 0x00000008;
inline constexpr u32 WS_EX_STATICEDGE = 0x00020000;
inline constexpr u32 WS_EX_CLIENTEDGE = 0x00000200;  // a sunken edge
// Dialog styles.
inline constexpr u32 DS_SETFONT = 0x0040;
inline constexpr u32 DS_MODALFRAME = 0x0080;
inline constexpr u32 DS_CENTER = 0x0800;
// Static control styles.
inline constexpr u32 SS_LEFT = 0x0000;
inline constexpr u32 SS_CENTER = 0x0001;
inline constexpr u32 SS_RIGHT = 0x0002;
inline constexpr u32 SS_TYPEMASK = 0x001F;
inline constexpr u32 SS_CENTERIMAGE = 0x0200;  // with text: centred vertically

inline constexpr u16 CLASS_ATOM_STATIC = 0x0082;
inline constexpr wchar_t PROGRESS_CLASS[] = L"msctls_progress32";

struct DialogItemTemplate {
    u32 dwStyle = 0;
    u32 dwExStyle = 0;
    i32 x = 0;
    i32 y = 0;
    i32 cx = 0;
    i32 cy = 0;
    u16 wId = 0;
    u16 wClassAtom = 0;  // 0 when the class is given by name
    std::wstring szClass;
    std::wstring szText;
};

struct DialogTemplate {
    u32 dwStyle = 0;
    u32 dwExStyle = 0;
    i32 x = 0;
    i32 y = 0;
    i32 cx = 0;
    i32 cy = 0;
    std::wstring szCaption;
    u16 wPointSize = 0;  // 0 without DS_SETFONT
    std::wstring szFont;
    std::vector<DialogItemTemplate> items;
};

// The dialog template with the given resource number, read-only and valid for the
// whole run, with its byte count in *size; nullptr (and *size 0) for a number the
// program does not carry.
const u8* LoadDialogTemplate(int id, u32* size);

// Reads a template of size bytes into *out. False, with *out unspecified, when the
// bytes end before the template does; nothing beyond size bytes is read.
bool ParseDialogTemplate(const u8* bytes, u32 size, DialogTemplate* out);
