// The header lines of a range answer as the transport takes them: Content-Range and
// the validator of the last response of a redirect chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_headers.h"

namespace {

// Lines of one response or of a redirect chain, in the order they arrive; an empty expected string
// stands for a header that ends up without a value.
struct HeaderCase {
    const char* name;
    std::vector<std::string> lines;
    const char* contentRange;
    const char* validator;
};

const HeaderCase kCases[] = {
    {"plain",
     {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-9/100\r\n", "ETag: \"abc\"\r\n",
      "\r\n"},
     "bytes 0-9/100",
     "\"abc\""},
    {"any_letter_case_and_blanks",
     {"HTTP/2 206\r\n", "cOnTeNt-RaNgE:\t bytes 5-6/7 \t\r\n", "etag:W/\"x\"\r\n"},
     "bytes 5-6/7",
     "W/\"x\""},
    {"last_modified_without_etag",
     {"HTTP/1.1 206\r\n", "Last-Modified: Mon, 21 Dec 2026 07:00:00 GMT\r\n"},
     "",
     "Mon, 21 Dec 2026 07:00:00 GMT"},
    {"etag_before_last_modified",
     {"HTTP/1.1 206\r\n", "Last-Modified: yesterday\r\n", "ETag: \"e\"\r\n"},
     "",
     "\"e\""},
    {"redirect_forgets_the_first_response",
     {"HTTP/1.1 302 Found\r\n", "Content-Range: bytes 0-0/1\r\n", "ETag: \"old\"\r\n",
      "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-0/2\r\n"},
     "bytes 0-0/2",
     ""},
    {"empty_value_keeps_the_one_before",
     {"HTTP/1.1 206\r\n", "Content-Range: bytes 0-1/2\r\n", "Content-Range:  \r\n"},
     "bytes 0-1/2",
     ""},
    {"the_last_value_counts",
     {"HTTP/1.1 206\r\n", "ETag: \"a\"\r\n", "ETag: \"b\"\r\n"},
     "",
     "\"b\""},
    {"blank_before_colon_is_no_such_header",
     {"HTTP/1.1 206\r\n", "Content-Range : bytes 0-1/2\r\n", "ETagx: \"a\"\r\n"},
     "",
     ""},
    {"status_line_only_by_its_prefix",
     {"HTTP/1.1 206\r\n", "ETag: \"a\"\r\n", "http/1.1 200 OK\r\n"},
     "",
     "\"a\""},
    {"no_line_end", {"Content-Range: bytes 1-1/3"}, "bytes 1-1/3", ""},
};

class HeaderLinesTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLinesTest, TakesTheLastResponsesValues) {
    const HeaderCase& c = GetParam();
    RangeHeaders headers;
    // One RangeHeaders takes the whole chain, so a status line has to clear what the earlier
    // response left. In redirect_forgets_the_first_response the second response has no ETag, and
    // the validator ends up empty instead of "old".
    for (const std::string& line : c.lines) TakeHeaderLine(line, &headers);
    EXPECT_EQ(headers.contentRange, c.contentRange);
    // The ETag wins over Last-Modified even if it comes later; Last-Modified counts when there is
    // no ETag.
    EXPECT_EQ(headers.Validator(), c.validator);
}

INSTANTIATE_TEST_SUITE_P(Lines, HeaderLinesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                             // The case name becomes part of the test name, so it has to be unique
                             // and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
