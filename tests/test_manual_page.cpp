// The manual page keeps up with the program: every option of the usage text and of
// the README's table, and every environment variable the sources read, has its place
// in docs/vodra.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/texts.h"
#include "base/text_format.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    const std::vector<u8> bytes = ReadBytes(path.string());
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

const fs::path kSource = VODRA_SOURCE_DIR;

TEST(ManualPageTest, NamesEveryOptionOfTheUsageAndTheReadme) {
    const std::string page = ReadText(kSource / "docs/vodra.1");
    ASSERT_FALSE(page.empty());
    std::set<std::string> options =
        Matches(ToUtf8(TextFormat(TextId::Usage)), std::regex(R"(-([a-z]+))"));
    // The README's table and its command lines: `-word` in backquotes or after "vodra ".
    const std::string readme = ReadText(kSource / "README.md");
    for (const std::string& word : Matches(readme, std::regex(R"(`-([a-z]+))")))
        options.insert(word);
    for (const std::string& word : Matches(readme, std::regex(R"(vodra -([a-z]+))")))
        options.insert(word);
    EXPECT_GE(options.size(), 15u);
    for (const std::string& word : options)
        EXPECT_NE(page.find("\\-" + word), std::string::npos) << "-" << word;
}

TEST(ManualPageTest, NamesEveryEnvironmentVariable) {
    const std::string page = ReadText(kSource / "docs/vodra.1");
    const size_t section = page.find(".SH ENVIRONMENT");
    ASSERT_NE(section, std::string::npos);
    const std::string environment = page.substr(section, page.find(".SH ", section + 1) - section);
    std::set<std::string> names;
    for (const char* dir : {"app", "base", "capture", "digest", "disk", "fat", "format", "host",
                            "net", "platform", "restore", "ui"}) {
        for (const fs::directory_entry& file : fs::directory_iterator(kSource / dir)) {
            for (const std::string& name :
                 Matches(ReadText(file.path()), std::regex(R"re(getenv\("([A-Z_0-9]+)"\))re")))
                names.insert(name);
        }
    }
    // The disks' variables are named by their number.
    names.insert("VODRA_DSK1");
    names.insert("VODRA_DSK9");
    EXPECT_GE(names.size(), 8u);
    for (const std::string& name : names)
        EXPECT_NE(environment.find(name), std::string::npos) << name;
}

}  // namespace
