// Layout and drawing: where dialogs, controls and message boxes stand, in cells of
// the screen, and how each is drawn into the screen's grid.
#include <algorithm>

#include "ui/window_state.h"

namespace ws {

namespace {

constexpr int BUTTON_WIDTH = 10;
constexpr int BUTTON_GAP = 2;
constexpr int BOX_TEXT_WIDTH = 60;

// The whole WS_CAPTION mask must be set; a style with only some of its bits counts as having no
// caption.
bool HasCaption(const Window& w) {
    return (w.style & WS_CAPTION) == WS_CAPTION;
}

// The dialog's client area in screen cells: inside the frame, below the caption.
WsRect ClientRect(const Window& dialog) {
    // Right and bottom edges lie one past the last cell, as in the drawing loops below. A
    // captioned dialog at {10, 5, 50, 20} has the client area {11, 7, 49, 19}; without a caption
    // the top is 6.
    return {dialog.rect.left + 1, dialog.rect.top + (HasCaption(dialog) ? 2 : 1),
            dialog.rect.right - 1, dialog.rect.bottom - 1};
}

// Words to lines of at most width characters. "\n" breaks a line, "\r" is dropped,
// a word longer than a line is split; trailing empty lines are left out.
std::vector<std::wstring> WrapText(const std::wstring& text, int width) {
    std::vector<std::wstring> lines;
    // With a width of zero the splitting loop below would cut nothing off a word and run for ever;
    // a negative width would become a huge size_t.
    if (width <= 0)
        return lines;
    size_t size = static_cast<size_t>(width);
    std::wstring paragraph;
    // Fills lines greedily with the words of one paragraph. At width 5, "ab cdefghij k" gives
    // "ab", "cdefg" and "hij k": the long word first closes the line in hand, and its remainder
    // starts a new one that later words may still join.
    auto flush = [&](const std::wstring& para) {
        std::wstring line;
        size_t at = 0;
        bool split = false;  // a long word filled whole lines
        while (at < para.size()) {
            size_t end = para.find(L' ', at);
            if (end == std::wstring::npos)
                end = para.size();
            std::wstring word = para.substr(at, end - at);
            at = end + 1;
            // A word of exactly the width stays whole, so splitting leaves at least one character
            // for the code below.
            while (word.size() > size) {
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                lines.push_back(word.substr(0, size));
                word.erase(0, size);
                split = true;
            }
            if (line.empty()) {
                line = word;
            } else if (line.size() + 1 + word.size() <= size) {
                line += L' ';
                line += word;
            } else {
                lines.push_back(line);
                line = word;
            }
        }
        // An empty paragraph is a blank line.
        if (!line.empty() || !split)
            lines.push_back(line);
    };
    for (wchar_t c : text) {
        if (c == L'\r')
            continue;
        if (c == L'\n') {
            flush(paragraph);
            paragraph.clear();
        } else {
            paragraph += c;
        }
    }
    // The last paragraph has no line break to end it. Empty text passes through here as one blank
    // line, which the trimming below removes, so it wraps to no lines at all.
    flush(paragraph);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// A message box is centred on the screen and as wide as its text needs.
void LayoutBoxLocked(Window* box, std::vector<std::wstring>* lines) {
    const System& s = Sys();
    // 80 columns give 60 and 40 columns give 34. The floor of 10 keeps the width positive on a
    // tiny screen; the box can then be wider than the screen, and Painter cuts off the rest.
    int textWidth = std::max(10, std::min(BOX_TEXT_WIDTH, s.cols - 6));
    *lines = WrapText(box->text, textWidth);
    int buttons = static_cast<int>(BoxButtonLabels(box->buttons).size());
    int inner = buttons * BUTTON_WIDTH + (buttons - 1) * BUTTON_GAP;
    inner = std::max(inner, static_cast<int>(box->title.size()) + 1);
    for (const std::wstring& line : *lines) inner = std::max(inner, static_cast<int>(line.size()));
    int width = inner + 4;  // frame and a blank column on each side
    // Two frame rows, the caption, a blank row above and below the text, and the button row make
    // six. DrawBoxLocked places its rows by the same count, so both must change together.
    int height = static_cast<int>(lines->size()) + 6;
    // On an 80 by 24 screen, a box of 14 by 7 cells starts at column 33, row 9.
    int x = s.cols / 2 - width / 2;
    int y = s.rows / 2 - height / 2;
    box->rect = {x, y, x + width, y + height};
}

// ---- Drawing into the grid ----------------------------------------------------

struct Painter {
    System& s;
    WsRect clip;

    // Painter's other methods all write through here, so they may pass cells outside the clip or
    // the screen. Both tests are needed: a dialog's client area, used as the clip, can reach past
    // the edge of the screen.
    void Put(int x, int y, wchar_t ch, u8 attr) {
        if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom)
            return;
        if (x < 0 || y < 0 || x >= s.cols || y >= s.rows)
            return;
        // The grid holds row after row: on 80 columns, cell (5, 2) has index 165.
        s.grid[static_cast<size_t>(y) * static_cast<size_t>(s.cols) + static_cast<size_t>(x)] = {
            ch, attr};
    }
    void Text(int x, int y, const std::wstring& text, u8 attr, int limit) {
        for (int i = 0; i < static_cast<int>(text.size()) && i < limit; ++i)
            Put(x + i, y, text[static_cast<size_t>(i)], attr);
    }
    void Fill(const WsRect& r, wchar_t ch, u8 attr) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) Put(x, y, ch, attr);
    }
    void Frame(const WsRect& r) {
        if (r.right - r.left < 2 || r.bottom - r.top < 2)
            return;
        for (int x = r.left + 1; x < r.right - 1; ++x) {
            Put(x, r.top, BOX_H, 0);
            Put(x, r.bottom - 1, BOX_H, 0);
        }
        for (int y = r.top + 1; y < r.bottom - 1; ++y) {
            Put(r.left, y, BOX_V, 0);
            Put(r.right - 1, y, BOX_V, 0);
        }
        Put(r.left, r.top, BOX_TL, 0);
        Put(r.right - 1, r.top, BOX_TR, 0);
        Put(r.left, r.bottom - 1, BOX_BL, 0);
        Put(r.right - 1, r.bottom - 1, BOX_BR, 0);
    }
};

WsRect Inset(const WsRect& r, int dx, int dy) {
    return {r.left + dx, r.top + dy, r.right - dx, r.bottom - dy};
}

void DrawStatic(Painter& p, const Window& w, WsRect r) {
    if ((w.exStyle & WS_EX_CLIENTEDGE) != 0 || (w.style & WS_BORDER) != 0) {
        p.Frame(r);
        r = Inset(r, 1, 1);
    }
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    std::vector<std::wstring> lines = WrapText(w.text, width);
    int n = static_cast<int>(lines.size());
    int y = r.top;
    // Spare rows are halved and rounded down, so two lines in five rows start one row down.
    if ((w.style & SS_CENTERIMAGE) != 0 && n < height)
        y += (height - n) / 2;
    u32 align = w.style & SS_TYPEMASK;
    for (int i = 0; i < n && i < height; ++i) {
        const std::wstring& line = lines[static_cast<size_t>(i)];
        int len = static_cast<int>(line.size());
        // WrapText keeps lines within the width, so neither offset goes negative. A line of 7 in
        // 20 cells moves right by 6 when centred and by 13 when right-aligned.
        int x = r.left;
        if (align == SS_CENTER)
            x += (width - len) / 2;
        else if (align == SS_RIGHT)
            x += width - len;
        p.Text(x, y + i, line, 0, width);
    }
}

void DrawProgress(Painter& p, const Window& w, WsRect r) {
    if ((w.style & WS_BORDER) != 0) {
        // Three rows are the least that leave one for the bar inside a frame.
        if (r.bottom - r.top >= 3) {
            p.Frame(r);
            r = Inset(r, 1, 1);
        } else {
            // Too low for a frame: brackets at both ends of each row.
            for (int y = r.top; y < r.bottom; ++y) {
                p.Put(r.left, y, L'[', 0);
                p.Put(r.right - 1, y, L']', 0);
            }
            r = Inset(r, 1, 0);
        }
    }
    int width = r.right - r.left;
    // Multiplying comes first, since position / FULL_RANGE alone would be 0 below 100. The result
    // rounds down: 40 cells at position 37 fill 14, and the bar is completely full only at 100.
    int filled = width * w.position / FULL_RANGE;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            p.Put(x, y, x - r.left < filled ? BAR_FULL : BAR_EMPTY, 0);
}

void DrawCaption(Painter& p, const WsRect& r, const std::wstring& caption) {
    WsRect bar = {r.left + 1, r.top + 1, r.right - 1, r.top + 2};
    p.Fill(bar, L' ', ATTR_REVERSE);
    p.Text(bar.left + 1, bar.top, caption, ATTR_REVERSE | ATTR_BOLD, bar.right - bar.left - 1);
}

}  // namespace

int CellX(int units) {
    // 5 units give 1 cell, 6 give 2.
    return (units + 2) / 4;
}
int CellY(int units) {
    // 11 units give 1 cell, 12 give 2.
    return (units + 4) / 8;
}

WsRect ScreenRectLocked(const Window& w) {
    if (w.parent == 0)
        return w.rect;
    Window* dialog = FindLocked(w.parent);
    if (dialog == nullptr)
        return w.rect;
    // A control at column 2, row 1 of a captioned dialog whose corner is (10, 5) stands at screen
    // cell (13, 8).
    WsRect client = ClientRect(*dialog);
    return {w.rect.left + client.left, w.rect.top + client.top, w.rect.right + client.left,
            w.rect.bottom + client.top};
}

// Layout and drawing both take the number of buttons from here, and a box's focus is an index into
// this list.
std::vector<std::wstring> BoxButtonLabels(BoxButtons buttons) {
    if (buttons == BoxButtons::OkCancel)
        return {L"OK", L"Cancel"};
    return {L"OK"};
}

void DrawDialogLocked(System& s, const Window& dialog) {
    Painter p{s, {0, 0, s.cols, s.rows}};
    // Blanking the whole rectangle first hides whatever lower windows have already drawn there.
    p.Fill(dialog.rect, L' ', 0);
    p.Frame(dialog.rect);
    if (HasCaption(dialog))
        DrawCaption(p, dialog.rect, dialog.text);
    WsRect client = ClientRect(dialog);
    for (const auto& [handle, child] : s.windows) {
        if (child->parent != dialog.handle || !child->visible)
            continue;
        // Controls get the client area as their clip, so one that is too large cannot overwrite
        // the frame or caption.
        Painter inner{s, client};
        WsRect r = ScreenRectLocked(*child);
        if (child->kind == WindowKind::Static)
            DrawStatic(inner, *child, r);
        else if (child->kind == WindowKind::Progress)
            DrawProgress(inner, *child, r);
    }
}

void DrawBoxLocked(System& s, Window* box) {
    std::vector<std::wstring> lines;
    // The layout is redone at each drawing, so the box fits the present screen size and its rect
    // is current before anything is painted.
    LayoutBoxLocked(box, &lines);
    const WsRect& r = box->rect;
    Painter p{s, {0, 0, s.cols, s.rows}};
    p.Fill(r, L' ', 0);
    p.Frame(r);
    DrawCaption(p, r, box->title);
    int width = r.right - r.left - 4;
    for (size_t i = 0; i < lines.size(); ++i)
        p.Text(r.left + 2, r.top + 3 + static_cast<int>(i), lines[i], 0, width);
    std::vector<std::wstring> buttons = BoxButtonLabels(box->buttons);
    int n = static_cast<int>(buttons.size());
    int row = r.bottom - 2;
    int x = r.left + (r.right - r.left - (n * BUTTON_WIDTH + (n - 1) * BUTTON_GAP)) / 2;
    for (int i = 0; i < n; ++i) {
        // The focused button is marked in its text too, for terminals without
        // reverse video.
        bool focused = i == box->focus;
        const std::wstring& label = buttons[static_cast<size_t>(i)];
        std::wstring face(BUTTON_WIDTH, L' ');
        face[0] = L'[';
        face[BUTTON_WIDTH - 1] = L']';
        if (focused) {
            face[1] = L'>';
            face[BUTTON_WIDTH - 2] = L'<';
        }
        // "OK" starts at 4 and gives "[>  OK  <]" when focused; "Cancel" starts at 2 and gives
        // "[>Cancel<]". Six characters are the most a label can have without overwriting the focus
        // marks.
        size_t at = (BUTTON_WIDTH - label.size()) / 2;
        face.replace(at, label.size(), label);
        p.Text(x, row, face, focused ? ATTR_REVERSE : 0, BUTTON_WIDTH);
        x += BUTTON_WIDTH + BUTTON_GAP;
    }
}

}  // namespace ws
