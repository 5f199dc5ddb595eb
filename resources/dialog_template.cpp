/*
 * Builds one dialog template as constant bytes and decodes templates of the same layout into
 * structures. The writer runs twice at compile time over one control table, first to count bytes
 * and then to fill an array of exactly that size. LoadDialogTemplate hands out that array, and
 * ParseDialogTemplate walks such bytes with a cursor that tests the remaining length before each
 * read. Writer and parser must agree on field order and alignment, so a layout change belongs in
 * both.
 */
#include "resources/dialog_template.h"

#include <array>

#include "base/byte_order.h"

namespace {

// Lays the template bytes down at compile time, so that the resource is a plain
// byte array in the binary, the way a resource compiler would have left it. With a
// null buffer it only counts.
class TemplateWriter {
  public:
    constexpr explicit TemplateWriter(u8* out) : out_(out) {}
    constexpr u32 size() const { return size_; }

    // Writes the low 16 bits, low byte first; higher bits are dropped by the cast in Byte.
    constexpr void U16(u32 v) {
        Byte(v);
        Byte(v >> 8);
    }
    constexpr void U32(u32 v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    // ASCII text as UTF-16 code units with a terminating zero.
    constexpr void Text(const char* s) {
        // The cast to u8 keeps a char above 0x7F from being sign-extended into a 0xFFxx unit.
        for (; *s != 0; ++s) U16(static_cast<u8>(*s));
        U16(0);
    }
    constexpr void AlignTo4() {
        while (size_ % 4 != 0) Byte(0);
    }

  private:
    // Counts the byte even without a buffer, so the counting pass and the writing pass reach the
    // same offsets.
    constexpr void Byte(u32 v) {
        if (out_ != nullptr)
            out_[size_] = static_cast<u8>(v);
        ++size_;
    }
    u8* out_;
    u32 size_ = 0;
};

struct ControlEntry {
    u16 id;
    u16 classAtom;          // 0: the class is named
    const char* className;  // for classAtom 0
    const char* text;
    u16 x, y, cx, cy;
    u32 style;
    u32 exStyle;
};

// Rows are written in this order, and the parser returns the items in the same order.
constexpr ControlEntry kProgressControls[] = {
    {IDC_MESSAGE, CLASS_ATOM_STATIC, nullptr,
     "One moment please, while your flash disk is formatted and the factory installation is "
     "restored....",
     5, 5, 210, 20, WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP, 0},
    {IDC_PROGRESS, 0, "msctls_progress32", "Progress1", 5, 65, 215, 15,
     WS_CHILD | WS_VISIBLE | WS_BORDER, 0},
    {IDC_STATUS, CLASS_ATOM_STATIC, nullptr, "Static", 5, 35, 215, 25,
     WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | WS_GROUP, WS_EX_CLIENTEDGE},
};

constexpr u32 WriteProgressDialog(u8* out) {
    TemplateWriter w(out);
    // DS_SETFONT obliges the template to carry the point size and font name after the caption;
    // without the flag the parser would take those bytes for the first control.
    w.U32(WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT);
    w.U32(WS_EX_CLIENTEDGE | WS_EX_STATICEDGE);
    w.U16(sizeof kProgressControls / sizeof kProgressControls[0]);
    w.U16(0);    // x
    w.U16(0);    // y
    w.U16(225);  // width
    w.U16(87);   // height
    w.U16(0);    // no menu
    w.U16(0);    // the standard dialog class
    w.Text("ZQ Corvale Imaging Utility V3.03.000");
    w.U16(8);
    w.Text("System");
    for (const ControlEntry& c : kProgressControls) {
        // The padding comes before a control, not after it, so the last one has no trailing bytes.
        // The part above takes 112 bytes, already a multiple of 4, so the first control needs
        // none.
        w.AlignTo4();
        w.U32(c.style);
        w.U32(c.exStyle);
        w.U16(c.x);
        w.U16(c.y);
        w.U16(c.cx);
        w.U16(c.cy);
        w.U16(c.id);
        if (c.classAtom != 0) {
            // 0xFFFF tells the reader that an atom follows instead of the first character of a
            // class name.
            w.U16(0xFFFF);
            w.U16(c.classAtom);
        } else {
            w.Text(c.className);
        }
        w.Text(c.text);
        w.U16(0);  // no creation data
    }
    return w.size();
}

constexpr u32 kProgressDialogSize = WriteProgressDialog(nullptr);

// The array length comes from the same function that fills it, so editing a text or adding a row
// resizes it.
constexpr std::array<u8, kProgressDialogSize> BuildProgressDialog() {
    std::array<u8, kProgressDialogSize> bytes{};
    WriteProgressDialog(bytes.data());
    return bytes;
}

constexpr std::array<u8, kProgressDialogSize> kProgressDialog = BuildProgressDialog();

// A bounds-checked cursor over the template bytes.
struct Reader {
    const u8* bytes;
    u32 size;
    u32 at;

    // AlignTo4 can move at past size, so that is tested first; otherwise size - at would wrap to a
    // huge value. Subtracting also avoids overflow in at + n.
    bool Has(u32 n) const { return at <= size && size - at >= n; }
    bool U16(u16* v) {
        if (!Has(2))
            return false;
        *v = LoadLe16(bytes + at);
        at += 2;
        return true;
    }
    bool U32(u32* v) {
        if (!Has(4))
            return false;
        *v = LoadLe32(bytes + at);
        at += 4;
        return true;
    }
    // Sign-extends the stored 16 bits: 0xFFFE becomes -2, not 65534.
    bool I16(i32* v) {
        u16 raw = 0;
        if (!U16(&raw))
            return false;
        *v = static_cast<std::int16_t>(raw);
        return true;
    }
    // A zero-terminated UTF-16 string; surrogate pairs become one character.
    bool Text(std::wstring* out) {
        out->clear();
        for (;;) {
            u16 unit = 0;
            if (!U16(&unit))
                return false;
            if (unit == 0)
                return true;
            // The second unit is only peeked at and is consumed when it completes a pair: 0xD83D,
            // 0xDE00 gives 0x1F600. An unpaired surrogate is kept as it stands.
            if (unit >= 0xD800 && unit < 0xDC00 && Has(2)) {
                u16 low = LoadLe16(bytes + at);
                if (low >= 0xDC00 && low < 0xE000) {
                    at += 2;
                    out->push_back(
                        static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    continue;
                }
            }
            out->push_back(static_cast<wchar_t>(unit));
        }
    }
    // The menu, class and text fields: none (0x0000), an ordinal (0xFFFF, value) or
    // a string. *ordinal is 0 unless an ordinal was given.
    bool NameOrOrdinal(u16* ordinal, std::wstring* name) {
        *ordinal = 0;
        name->clear();
        if (!Has(2))
            return false;
        // Peeks without advancing, since for a string this unit is already its first character and
        // Text must read it again.
        u16 first = LoadLe16(bytes + at);
        if (first == 0x0000) {
            at += 2;
            return true;
        }
        if (first == 0xFFFF) {
            at += 2;
            return U16(ordinal);
        }
        return Text(name);
    }
    void AlignTo4() { at = (at + 3) & ~3u; }
};

}  // namespace

const u8* LoadDialogTemplate(int id, u32* size) {
    if (id == IDD_PROGRESS) {
        if (size != nullptr)
            *size = kProgressDialogSize;
        return kProgressDialog.data();
    }
    if (size != nullptr)
        *size = 0;
    return nullptr;
}

bool ParseDialogTemplate(const u8* bytes, u32 size, DialogTemplate* out) {
    *out = DialogTemplate{};
    if (bytes == nullptr)
        return false;
    Reader r{bytes, size, 0};
    u16 count = 0;
    u16 ordinal = 0;
    std::wstring unused;
    // The || chain reads the fields in file order and stops at the first failure. Menu and window
    // class are stepped over and their values dropped.
    if (!r.U32(&out->dwStyle) || !r.U32(&out->dwExStyle) || !r.U16(&count) || !r.I16(&out->x) ||
        !r.I16(&out->y) || !r.I16(&out->cx) || !r.I16(&out->cy) ||
        !r.NameOrOrdinal(&ordinal, &unused) || !r.NameOrOrdinal(&ordinal, &unused) ||
        !r.Text(&out->szCaption)) {
        return false;
    }
    if ((out->dwStyle & DS_SETFONT) != 0 && (!r.U16(&out->wPointSize) || !r.Text(&out->szFont)))
        return false;
    // The count comes from the input, but each pass must read a full control, so an exaggerated
    // count ends in false once the bytes run out.
    for (u16 i = 0; i < count; ++i) {
        DialogItemTemplate item;
        u16 textOrdinal = 0;
        u16 extra = 0;
        r.AlignTo4();
        if (!r.U32(&item.dwStyle) || !r.U32(&item.dwExStyle) || !r.I16(&item.x) ||
            !r.I16(&item.y) || !r.I16(&item.cx) || !r.I16(&item.cy) || !r.U16(&item.wId) ||
            !r.NameOrOrdinal(&item.wClassAtom, &item.szClass) ||
            !r.NameOrOrdinal(&textOrdinal, &item.szText) || !r.U16(&extra) || !r.Has(extra)) {
            return false;
        }
        // Has(extra) has just succeeded, so this skip cannot leave the buffer.
        r.at += extra;
        out->items.push_back(item);
    }
    return true;
}
