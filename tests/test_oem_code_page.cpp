/*
 * Checks the decoding of OEM code page bytes to wide text, the parsing of a code page number and
 * the built-in tables. Each decode case fetches its table by page number and hands it to the
 * decoder with two lower-case flags, so a wrong table entry and a wrong case mapping both show as
 * a text mismatch. The decode cases sample a few bytes, while the last test walks the whole high
 * half of the tables.
 */
#include <gtest/gtest.h>

#include "format/oem_code_page.h"

namespace {

struct DecodeCase {
    const char* name;
    u32 page;
    const char* bytes;
    // Lower-case flags for the name before the dot and the extension after it: with only lowerBase
    // set, 8E 99 . 9A gives small a and o umlauts but keeps the capital U umlaut.
    bool lowerBase, lowerExt;
    const wchar_t* text;
};

// clang-format off
const DecodeCase kDecodes[] = {
    // mtools stores cafe with an acute e in code page 437 as CAF\x90.
    {"cp437_upper", 437, "CAF\x90.TXT", false, false, L"CAF\u00C9.TXT"},
    {"cp437_lower_both", 437, "CAF\x90.TXT", true, true, L"caf\u00E9.txt"},
    {"cp437_lower_base_only", 437, "\x8E\x99.\x9A", true, false, L"\u00E4\u00F6.\u00DC"},
    {"cp437_lower_ext_only", 437, "\x8E.\x9A", false, true, L"\u00C4.\u00FC"},
    {"cp437_box_drawing_has_no_case", 437, "\xC9", true, true, L"\u2554"},
    // The same byte is another character in another code page.
    {"cp850_o_stroke", 850, "\x9B", false, false, L"\u00F8"},
    {"cp437_cent", 437, "\x9B", false, false, L"\u00A2"},
    {"cp866_cyrillic", 866, "\x80\x81", false, false, L"\u0410\u0411"},
    {"cp866_cyrillic_lower", 866, "\x80\x81", true, false, L"\u0430\u0431"},
    {"cp737_greek", 737, "\x80", false, false, L"\u0391"},
    {"cp852_latin2", 852, "\xAC", false, false, L"\u010C"},
    {"cp862_hebrew", 862, "\x80", false, false, L"\u05D0"},
    {"cp874_undefined_byte", 874, "\x81", false, false, L"\uFFFD"},
    {"cp874_thai", 874, "\xA1", false, false, L"\u0E01"},
    {"ascii_alike_everywhere", 864, "README.TXT", false, false, L"README.TXT"},
};
// clang-format on

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsTheBytesInTheCodePage) {
    const DecodeCase& c = GetParam();
    const char16_t* table = OemCodePageTable(c.page);
    // Must stop here on null: the decoder takes a null table as code page 437, so a missing table
    // could pass unnoticed in the 437 cases.
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(DecodeOemText(c.bytes, table, c.lowerBase, c.lowerExt), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OemCodePage, WithoutATableReadsCodePage437) {
    EXPECT_EQ(DecodeOemText("CAF\x90", nullptr), L"CAF\u00C9");
}

TEST(OemCodePage, ParsesOnlyTheCodePagesItKnows) {
    // Zero means refused. A leading zero is accepted, while a space, a sign, a trailing letter or
    // a value beyond 32 bits is not.
    const struct {
        const wchar_t* text;
        u32 page;
    } cases[] = {
        {L"437", 437}, {L"850", 850}, {L"874", 874},      {L"0866", 866},
        {L"999", 0},   {L"1252", 0},  {L"85x", 0},        {L" 850", 0},
        {L"", 0},      {L"-437", 0},  {L"4370000000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseOemCodePage(c.text), c.page) << c.text;
    EXPECT_EQ(ParseOemCodePage(nullptr), 0u);
}

// Every built-in table decodes each high byte to a character beyond ASCII or to U+FFFD,
// and leaves few bytes undefined (code page 874, the sparsest, defines 97).
TEST(OemCodePage, EveryTableIsWhole) {
    for (u32 page : {437u, 737u, 775u, 850u, 852u, 855u, 857u, 860u, 861u, 862u, 863u, 864u, 865u,
                     866u, 869u, 874u}) {
        const char16_t* table = OemCodePageTable(page);
        ASSERT_NE(table, nullptr) << page;
        u32 defined = 0;
        // A table holds only the upper 128 bytes, so index b stands for byte b + 128. An entry
        // left at zero fails the lower bound.
        for (u32 b = 0; b < 128; ++b) {
            EXPECT_GE(table[b], 0x80u) << page << " byte " << b + 128;
            if (table[b] != 0xFFFD)
                ++defined;
        }
        EXPECT_GE(defined, 97u) << page;
    }
    EXPECT_EQ(OemCodePageTable(1252), nullptr);
}

}  // namespace
