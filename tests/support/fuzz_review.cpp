// The harness body of the inspection and the extraction of an image file: the
// record the inspection fills, its JSON report (which must parse, strictly, and say
// what the record says), and the extraction into a folder of the in-memory files,
// whose every name must stay one component inside the destination.

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/image_report.h"
#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/fuzz_checker.h"
#include "support/fuzz_targets.h"
#include "support/jobs.h"

namespace {

constexpr wchar_t IMAGE_NAME[] = L"inspected.img";
constexpr wchar_t CHECKSUM_NAME[] = L"inspected.img.sha256";

// The checksum file beside the image, as the input's size picks it.
enum class Checksum { None, Right, Wrong };

Checksum ChecksumFor(size_t size) {
    return size % 4 == 0 ? Checksum::None : size % 4 == 2 ? Checksum::Wrong : Checksum::Right;
}

// Whether the text report is made too: the parity of the input's bytes picks it,
// independently of the checksum's choice by the size.
bool TextReportFor(const std::vector<u8>& image) {
    return XorOfBytes(image.data(), image.size()) % 2 == 1;
}

// The checksum file beside the image, its text made once per input: none, the line
// sha256sum writes for the image, or the line for the image with one byte more.
struct ChecksumFile {
    Checksum kind;
    std::string line;
};

ChecksumFile ChecksumFileFor(const std::vector<u8>& image) {
    ChecksumFile file{ChecksumFor(image.size()), {}};
    if (file.kind == Checksum::None)
        return file;
    std::vector<u8> hashed = image;
    if (file.kind == Checksum::Wrong)
        hashed.push_back(0);
    file.line = Sha256SumLine(hashed, "inspected.img");
    return file;
}

void PutImage(FuzzPlatform& host, const std::vector<u8>& image, const ChecksumFile& checksum) {
    host.files.Put(IMAGE_NAME, image);
    if (checksum.kind != Checksum::None)
        host.files.Put(CHECKSUM_NAME, std::vector<u8>(checksum.line.begin(), checksum.line.end()));
}
constexpr wchar_t DESTINATION[] = L"out";

// ---- A strict reading of JSON (RFC 8259) ----------------------------------------

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    // One value and nothing but white space around it, in valid UTF-8.
    bool Document() {
        Space();
        if (!Value(0))
            return false;
        Space();
        return at_ == s_.size();
    }

  private:
    static constexpr int MAX_DEPTH = 64;

    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool Eat(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const size_t n = std::strlen(word);
        if (s_.compare(at_, n, word) != 0)
            return false;
        at_ += n;
        return true;
    }
    bool Value(int depth) {
        if (depth > MAX_DEPTH || at_ >= s_.size())
            return false;
        const char c = s_[at_];
        if (c == '{')
            return Object(depth);
        if (c == '[')
            return Array(depth);
        if (c == '"')
            return String();
        if (c == 't')
            return Word("true");
        if (c == 'f')
            return Word("false");
        if (c == 'n')
            return Word("null");
        return Number();
    }
    bool Object(int depth) {
        ++at_;
        Space();
        if (Eat('}'))
            return true;
        while (true) {
            Space();
            if (!String())
                return false;
            Space();
            if (!Eat(':'))
                return false;
            Space();
            if (!Value(depth + 1))
                return false;
            Space();
            if (Eat('}'))
                return true;
            if (!Eat(','))
                return false;
        }
    }
    bool Array(int depth) {
        ++at_;
        Space();
        if (Eat(']'))
            return true;
        while (true) {
            Space();
            if (!Value(depth + 1))
                return false;
            Space();
            if (Eat(']'))
                return true;
            if (!Eat(','))
                return false;
        }
    }
    bool Digits() {
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    }
    bool Number() {
        Eat('-');
        if (Eat('0')) {
        } else if (!Digits()) {
            return false;
        }
        if (Eat('.') && !Digits())
            return false;
        if (Eat('e') || Eat('E')) {
            if (!Eat('+'))
                Eat('-');
            if (!Digits())
                return false;
        }
        return true;
    }
    bool Hex4() {
        for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_])))
                return false;
        }
        return true;
    }
    // One UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
    bool Utf8() {
        const auto b = [this](size_t i) { return static_cast<unsigned char>(s_[i]); };
        const unsigned char lead = b(at_);
        size_t n = 0;
        unsigned cp = 0;
        if (lead < 0x80) {
            ++at_;
            return lead >= 0x20;  // control characters must be escaped
        } else if ((lead & 0xE0) == 0xC0) {
            n = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            n = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            n = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (at_ + n >= s_.size())
            return false;
        for (size_t i = 1; i <= n; ++i) {
            if ((b(at_ + i) & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (b(at_ + i) & 0x3F);
        }
        static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        at_ += n + 1;
        return true;
    }
    bool String() {
        if (!Eat('"'))
            return false;
        while (at_ < s_.size()) {
            if (Eat('"'))
                return true;
            if (Eat('\\')) {
                if (at_ >= s_.size())
                    return false;
                const char e = s_[at_++];
                if (e == 'u') {
                    if (!Hex4())
                        return false;
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
                    return false;
                }
                continue;
            }
            if (!Utf8())
                return false;
        }
        return false;
    }

    const std::string& s_;
    size_t at_ = 0;
};

// ---- The checks -------------------------------------------------------------------

bool SafeComponent(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(L"/\\") == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

void CheckRecord(Checker& ck, const ImageInspection& inspection, int result, size_t size) {
    FUZZ_EXPECT(ck, result == 0 || result == -1);
    FUZZ_EXPECT(ck, inspection.restorable == (result == 0));
    FUZZ_EXPECT(ck, inspection.fileSize == size);
    FUZZ_EXPECT(ck, !(inspection.hasHeader && inspection.headerInvalid));
    for (size_t i = 0; i < inspection.entries.size(); ++i) {
        const InspectedEntry& e = inspection.entries[i];
        FUZZ_EXPECT(ck, !e.name.empty());
        // A folder comes before its contents, and a path is its folder's and its name.
        const bool parentHolds = e.parent < static_cast<int>(i) &&
                                 (e.parent < 0 || inspection.entries[e.parent].IsFolder());
        FUZZ_EXPECT(ck, parentHolds);
        if (parentHolds) {
            const std::wstring folder = e.parent < 0 ? L"" : inspection.entries[e.parent].path;
            FUZZ_EXPECT(ck, e.path == folder + L"\\" + e.name);
        }
    }
}

void CheckJson(Checker& ck, const ImageInspection& inspection, const std::wstring& console) {
    const std::string text = ToUtf8(console);
    JsonReader reader(text);
    FUZZ_EXPECT(ck, reader.Document());
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    FUZZ_EXPECT(ck, doc.is_object());
    if (!doc.is_object())
        return;
    FUZZ_EXPECT(ck, doc.value("file_size", u64{0}) == inspection.fileSize);
    FUZZ_EXPECT(ck, doc.value("restorable", !inspection.restorable) == inspection.restorable);
    FUZZ_EXPECT(ck, doc.contains("refusal") && doc["refusal"].is_null() == inspection.restorable);
    FUZZ_EXPECT(ck, doc.contains("files") && doc["files"].is_array() &&
                        doc["files"].size() == inspection.entries.size());
    FUZZ_EXPECT(ck,
                doc.contains("volume") && doc["volume"].is_null() == !inspection.volume.present);
}

void CheckExtraction(Checker& ck, const std::vector<u8>& image, const ImageInspection& inspection,
                     const ChecksumFile& checksum) {
    FuzzPlatform host;
    PutImage(host, image, checksum);
    const size_t given = host.files.Count();
    JobOptions options = JobOn(IMAGE_NAME);
    options.extractFolder = DESTINATION;
    const int result = ExtractImage(*MakeReporter(0), options);
    FUZZ_EXPECT(ck, result == 0 || result == -1);
    FUZZ_EXPECT(ck, host.openDevices == 0 && host.events.empty());
    const std::vector<u8>* after = host.files.Find(IMAGE_NAME);
    FUZZ_EXPECT(ck, after != nullptr && *after == image);
    // Every name the extraction asked for stays one component inside the folder.
    for (const std::wstring& name : host.files.TreeRequests()) FUZZ_EXPECT(ck, SafeComponent(name));
    if (result != 0) {
        // Nothing is left behind: no folder, no file but the image's.
        FUZZ_EXPECT(ck, !host.files.IsFolder(DESTINATION) && host.files.Count() == given);
        return;
    }
    FUZZ_EXPECT(ck, inspection.restorable && inspection.volume.present);
    FUZZ_EXPECT(ck, checksum.kind != Checksum::Wrong);
    FUZZ_EXPECT(ck, host.files.IsFolder(DESTINATION));
    // Each entry of the record is there under its path, a file with its size.
    size_t files = 0;
    for (const InspectedEntry& e : inspection.entries) {
        std::wstring path = std::wstring(DESTINATION) + e.path;
        for (wchar_t& c : path) {
            if (c == L'\\')
                c = L'/';
        }
        if (e.IsFolder()) {
            FUZZ_EXPECT(ck, host.files.IsFolder(path));
            continue;
        }
        ++files;
        const std::vector<u8>* bytes = host.files.Find(path);
        FUZZ_EXPECT(ck, bytes != nullptr && bytes->size() == e.size);
    }
    FUZZ_EXPECT(ck, host.files.Count() == files + given);
}

// The same image from standard input, kept whole before it is looked into: the same
// verdict, and the JSON report of the local file with "-" for its name.
void CheckFromStream(Checker& ck, const std::vector<u8>& image, int verdict,
                     const std::wstring& localReport) {
    FuzzPlatform host;
    host.files.PutStandardInput(image);
    FUZZ_EXPECT(ck, RunInspection(JobOn(L"-"), true) == verdict);
    std::wstring expected = localReport;
    const std::wstring name = IMAGE_NAME;
    for (size_t at = expected.find(name); at != std::wstring::npos;
         at = expected.find(name, at + 1))
        expected.replace(at, name.size(), L"-");
    FUZZ_EXPECT(ck, host.console == expected);
}

// The same image and checksum file by URL, read through the reader of images by URL
// in windows smaller than most images, from a server that behaves: the same
// verdict, and the JSON report of the local file with the URL for its name.
void CheckByUrl(Checker& ck, const std::vector<u8>& image, const ChecksumFile& checksum,
                int verdict, const std::wstring& localReport) {
    constexpr u32 WINDOW_BYTES = 16384;
    WebFuzzPlatform host(WINDOW_BYTES);
    PutImage(host, image, checksum);
    const std::wstring url = std::wstring(FUZZ_WEB_PREFIX) + IMAGE_NAME;
    FUZZ_EXPECT(ck, RunInspection(JobOn(url.c_str()), true) == verdict);
    std::wstring expected = localReport;
    const std::wstring name = IMAGE_NAME;
    for (size_t at = expected.find(name); at != std::wstring::npos;
         at = expected.find(name, at + url.size())) {
        expected.replace(at, name.size(), url);
    }
    FUZZ_EXPECT(ck, host.console == expected);
}

}  // namespace

int FuzzImageInspect(const u8* data, size_t size) {
    Checker ck("image_review");
    const std::vector<u8> image(data, data + size);
    ImageInspection inspection;
    int result = -1;
    {
        FuzzPlatform host;
        host.files.Put(IMAGE_NAME, image);
        result = InspectImage(*MakeReporter(0), JobOn(IMAGE_NAME), &inspection);
        CheckRecord(ck, inspection, result, size);
        // An inspection reads the file and nothing else.
        FUZZ_EXPECT(ck, host.openDevices == 0 && host.events.empty());
        FUZZ_EXPECT(ck, host.files.Count() == 1 && *host.files.Find(IMAGE_NAME) == image);
    }
    // The reports and the extraction with a checksum file beside the image: one that
    // does not match refuses the image, one that does changes nothing.
    const ChecksumFile checksum = ChecksumFileFor(image);
    const int verdict = checksum.kind == Checksum::Wrong ? -1 : result;
    if (checksum.kind != Checksum::None) {
        FuzzPlatform host;
        PutImage(host, image, checksum);
        ImageInspection again;
        FUZZ_EXPECT(ck, InspectImage(*MakeReporter(0), JobOn(IMAGE_NAME), &again) == verdict);
        FUZZ_EXPECT(ck, again.restorable == (verdict == 0));
    }
    // The JSON report for every input, the text report (the same inspection told
    // otherwise) for the half of them that their bytes pick.
    std::wstring report;
    for (const bool json : {false, true}) {
        if (!json && !TextReportFor(image))
            continue;
        FuzzPlatform host;
        PutImage(host, image, checksum);
        FUZZ_EXPECT(ck, RunInspection(JobOn(IMAGE_NAME), json) == verdict);
        if (json && checksum.kind != Checksum::Wrong)
            CheckJson(ck, inspection, host.console);
        if (json)
            FUZZ_EXPECT(ck, JsonReader(ToUtf8(host.console)).Document());
        report = host.console;
    }
    // By URL for a quarter of the inputs (every checksum case among them): the reader
    // has a harness of its own, and a fifth inspection costs a fifth of the rate.
    if ((size / 4) % 4 == 0)
        CheckByUrl(ck, image, checksum, verdict, report);
    // From standard input for those of them without a checksum file, which a stream
    // cannot have beside it.
    if (checksum.kind == Checksum::None && (size / 4) % 4 == 0)
        CheckFromStream(ck, image, verdict, report);
    CheckExtraction(ck, image, inspection, checksum);
    return ck.Failures();
}
