/*
 * Gathers what the image checks find and turns it into one report, either text lines or a JSON
 * document. RunInspection lets InspectImage fill an ImageInspection while an InspectionReporter
 * collects the error texts and causes that come up on the way. TextReport and JsonReport then read
 * both, and share the helpers for kind, ratio, attribute letters and verdict, so a change to one
 * of these shows in both forms. Printing comes last, because the verdict may rest on the last
 * error collected.
 */
#include "app/image_report.h"

#include <cmath>
#include <cstdarg>
#include <cwchar>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/remote_report.h"
#include "app/reporters.h"
#include "app/run_record.h"
#include "app/texts.h"
#include "base/shown_name.h"
#include "base/text_format.h"
#include "digest/minisign.h"
#include "format/dir_entry.h"
#include "platform/console.h"
#include "platform/host.h"
#include "restore/image_review.h"

namespace {

// Keeps the error texts and the causes the checks name, and shows nothing: the
// report says it all once the checks are done.
class InspectionReporter : public Reporter {
  public:
    std::vector<std::wstring> errors;
    std::vector<std::wstring> causes;
    RunRecord* record = nullptr;

    RunFacts* Facts() override { return record != nullptr ? &record->facts : nullptr; }
    void Status2(TextId) override {}
    void Progress(u32) override {}
    void ProgressLine(TextId) override {}

  protected:
    void StatusV(TextId, va_list) override {}
    void ErrorV(TextId text, va_list args) override {
        // Formatted at once: the argument list, and what it points to, need not outlive this call.
        errors.push_back(FormatTextV(TextFormat(text), args));
    }
    void ConsoleV(TextId text, va_list args) override {
        causes.push_back(FormatTextV(TextFormat(text), args));
    }
    // The level is ignored, so a cause reaches the report whatever level it was given.
    void DebugV(u16, TextId text, va_list args) override {
        causes.push_back(FormatTextV(TextFormat(text), args));
    }
};

// Formats a text into a string instead of showing it. The arguments pass through an ellipsis,
// where nothing is converted to the type the format expects; callers therefore cast numbers
// themselves and pass c_str() rather than a string object.
std::wstring Text(TextId text, ...) {
    va_list args;
    va_start(args, text);
    std::wstring out = FormatTextV(TextFormat(text), args);
    va_end(args);
    return out;
}

// The attribute letters: read-only, hidden, system, volume label, directory, archive.
std::string AttributeLetters(u8 attributes) {
    const char letters[] = "RHSVDA";
    std::string out;
    // Bit 0 comes first and an unset bit leaves a dash, so the result has six characters: 0x21
    // gives "R----A" and 0x10 gives "----D-".
    for (int bit = 0; bit < 6; ++bit) out += (attributes & (1u << bit)) != 0 ? letters[bit] : '-';
    return out;
}

// Both reports call this only with hasHeader set. Any kind but the two tested here shares one
// name, so the kind number is reported beside it.
std::wstring KindName(const ImageInspection& inspection) {
    if (inspection.header.imageKind == IMAGE_FLAT)
        return TextFormat(TextId::InspectKindFlat);
    if (inspection.header.imageKind == IMAGE_KRV)
        return TextFormat(TextId::InspectKindKrv);
    return TextFormat(TextId::InspectKindOther);
}

// FAT stamps carry no time zone, so none is written. Fields are padded with zeros, which keeps
// their width fixed: hour 9, minute 7, second 4 becomes T09:07:04.
std::string IsoTime(const InspectedEntry& entry) {
    const FatTimestamp t = DecodeFatTimestamp(entry.writeDate, entry.writeTime);
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    return text;
}

// Needs the reporter that was passed to the checks. With no error text collected, the refusal
// stored in the inspection supplies the sentence.
std::wstring Verdict(const ImageInspection& inspection, const InspectionReporter& reporter) {
    if (inspection.restorable)
        return TextFormat(TextId::InspectRestorable);
    // The restore's refusal is the last error text the checks showed.
    return reporter.errors.empty() ? std::wstring(TextFormat(inspection.refusal))
                                   : reporter.errors.back();
}

// The image's bytes for each stored byte, to two places.
double Ratio(const ImageInspection& inspection) {
    // Nothing stored would mean a division by zero; the ratio then counts as one to one.
    if (inspection.storedSize == 0)
        return 1.0;
    // For 1474560 image bytes stored in 500000 the quotient is 2.94912; times 100 and rounded it
    // is 295, which gives 2.95.
    const double ratio =
        static_cast<double>(inspection.fileSize) / static_cast<double>(inspection.storedSize);
    return std::round(ratio * 100.0) / 100.0;
}

// Keeps two decimals in the text, so that 2.5 reads 2.50; the JSON report takes the number itself.
// swprintf wants the buffer's size in wide characters, not in bytes.
std::wstring RatioText(const ImageInspection& inspection) {
    wchar_t text[32];
    swprintf(text, sizeof text / sizeof text[0], L"%.2f", Ratio(inspection));
    return text;
}

// Minisign tells the two apart by case alone: "ED" signs a hash of the file, "Ed" the file itself.
const char* AlgorithmName(const MinisignSignature& sig) {
    return sig.prehashed ? "ED" : "Ed";
}

// Why a signature that was read is not verified; nullptr when it is, or was not
// checked.
const char* NotVerifiedCause(const InspectedSignature& s) {
    if (s.check == SignatureCheck::NoChecksumFile)
        return "the checksum file it signs cannot be read";
    if (s.check == SignatureCheck::Checked && s.verdict != SignatureVerdict::Verified)
        return SignatureVerdictText(s.verdict);
    return nullptr;
}

std::wstring SignatureLines(const InspectedSignature& s) {
    switch (s.state) {
        case SignatureState::None:
            return Text(TextId::InspectNoSignature);
        case SignatureState::Unreadable:
            return Text(TextId::InspectSignatureUnreadable, s.file.c_str());
        case SignatureState::Malformed:
            return Text(TextId::InspectSignatureMalformed, s.file.c_str(), s.cause.c_str());
        case SignatureState::Read:
            break;
    }
    std::wstring out =
        Text(TextId::InspectSignature, FormatMinisignKeyId(s.signature.keyId).c_str(),
             AlgorithmName(s.signature), FromUtf8(s.signature.trustedComment).c_str());
    // Has to come before NotVerifiedCause, whose nullptr would otherwise print an unchecked
    // signature as verified.
    if (s.check == SignatureCheck::NotChecked)
        return out + Text(TextId::InspectSignatureNotChecked);
    const char* cause = NotVerifiedCause(s);
    return out + (cause == nullptr ? Text(TextId::InspectSignatureVerified)
                                   : Text(TextId::InspectSignatureNotVerified, cause));
}

// The verdict's name in the JSON report.
const char* VerdictName(const InspectedSignature& s) {
    // How far the check got is settled first; the verdict counts only once the check was carried
    // out.
    if (s.check == SignatureCheck::NotChecked)
        return "not_checked";
    if (s.check == SignatureCheck::NoChecksumFile)
        return "no_checksum_file";
    switch (s.verdict) {
        case SignatureVerdict::Verified:
            return "verified";
        case SignatureVerdict::UnknownKey:
            return "unknown_key";
        case SignatureVerdict::BadSignature:
            return "bad_signature";
        case SignatureVerdict::BadTrustedComment:
            return "bad_trusted_comment";
    }
    return "";
}

// A missing signature becomes JSON null; an unreadable or malformed one gives file, state and
// cause only. For a signature that was read, the fields appear in the order they are assigned,
// which ordered_json keeps.
nlohmann::ordered_json SignatureJson(const InspectedSignature& s) {
    using json = nlohmann::ordered_json;
    if (s.state == SignatureState::None)
        return nullptr;
    json doc;
    doc["file"] = ToUtf8(s.file);
    if (s.state != SignatureState::Read) {
        doc["state"] = s.state == SignatureState::Unreadable ? "unreadable" : "malformed";
        doc["cause"] = s.cause;
        return doc;
    }
    doc["state"] = "read";
    doc["key_id"] = FormatMinisignKeyId(s.signature.keyId);
    doc["algorithm"] = AlgorithmName(s.signature);
    doc["trusted_comment"] = s.signature.trustedComment;
    doc["checked"] = s.check != SignatureCheck::NotChecked;
    // Three values: null when nothing was checked, true for a completed check with the Verified
    // verdict, false otherwise. A checksum file that cannot be read therefore gives false, with
    // the reason in "verdict".
    doc["verified"] =
        s.check == SignatureCheck::NotChecked
            ? json(nullptr)
            : json(s.check == SignatureCheck::Checked && s.verdict == SignatureVerdict::Verified);
    doc["verdict"] = VerdictName(s);
    return doc;
}

std::wstring TextReport(const JobOptions& options, const ImageInspection& inspection,
                        const InspectionReporter& reporter) {
    std::wstring out = Text(TextId::InspectImageFile, options.imageFile,
                            static_cast<unsigned long>(inspection.fileSize));
    out += Text(TextId::InspectStored, static_cast<unsigned long>(inspection.storedSize),
                inspection.compressed ? L"zstd" : L"raw",
                static_cast<unsigned long>(inspection.fileSize), RatioText(inspection).c_str());
    if (inspection.hasHeader) {
        const ImageHeader& h = inspection.header;
        out += Text(TextId::InspectHeader, KindName(inspection).c_str(),
                    static_cast<unsigned>(h.imageKind), static_cast<unsigned>(h.sectorSize),
                    static_cast<unsigned>(h.sectorsPerTrack), static_cast<unsigned>(h.heads),
                    static_cast<unsigned long>(h.cylinders),
                    static_cast<unsigned long>(h.sectorCount));
        out += Text(TextId::InspectTargetBios, h.targetBIOS);
    } else {
        out +=
            Text(inspection.headerInvalid ? TextId::InspectInvalidHeader : TextId::InspectNoHeader);
    }
    out += SignatureLines(inspection.signature);
    const InspectedVolume& v = inspection.volume;
    if (v.present) {
        out += Text(TextId::InspectVolume, v.bytesPerSector, v.sectorsPerCluster, v.fatCount,
                    v.sectorsPerFat, v.rootEntries, v.firstDataSector, v.clustersInUse,
                    v.volumeClusters);
    } else {
        out += Text(TextId::InspectNoVolume);
    }
    out += Text(TextId::InspectTreeHeading);
    for (const InspectedEntry& entry : inspection.entries) {
        const FatTimestamp t = DecodeFatTimestamp(entry.writeDate, entry.writeTime);
        out +=
            Text(TextId::InspectEntry, unsigned{t.year}, unsigned{t.month}, unsigned{t.day},
                 unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second},
                 AttributeLetters(entry.attributes).c_str(), static_cast<unsigned long>(entry.size),
                 unsigned{entry.firstCluster}, entry.path.c_str());
    }
    if (inspection.entries.empty())
        out += Text(TextId::InspectNoEntries);
    // Joined with nothing between them, so line ends have to come from the texts themselves.
    for (const std::wstring& cause : reporter.causes) out += cause;
    out += Verdict(inspection, reporter);
    return out;
}

// Keys appear in the order they are set here. Absent parts keep their key with a null value, so a
// reader finds the same top-level keys for every image.
nlohmann::ordered_json JsonReport(const JobOptions& options, const ImageInspection& inspection,
                                  const InspectionReporter& reporter) {
    using json = nlohmann::ordered_json;
    json doc;
    doc["image"] = ToUtf8(WithoutUserInfo(options.imageFile));
    doc["file_size"] = inspection.fileSize;
    doc["stored"] = {{"compression", inspection.compressed ? "zstd" : "none"},
                     {"stored_size", inspection.storedSize},
                     {"raw_size", inspection.fileSize},
                     {"ratio", Ratio(inspection)}};
    if (inspection.hasHeader) {
        const ImageHeader& h = inspection.header;
        doc["header"] = {{"valid", true},
                         {"kind", h.imageKind},
                         {"kind_name", ToUtf8(KindName(inspection))},
                         {"sector_size", h.sectorSize},
                         {"sectors_per_track", h.sectorsPerTrack},
                         {"heads", h.heads},
                         {"cylinders", h.cylinders},
                         {"sector_count", h.sectorCount},
                         {"target_bios", ToUtf8(NarrowToWide(h.targetBIOS))}};
    } else if (inspection.headerInvalid) {
        // The outer braces matter: a single pair in one set of braces would become the array
        // ["valid", false]. An absent header gives null instead, so the two cases stay apart.
        doc["header"] = {{"valid", false}};
    } else {
        doc["header"] = nullptr;
    }
    doc["signature"] = SignatureJson(inspection.signature);
    const InspectedVolume& v = inspection.volume;
    if (v.present) {
        // cluster_bytes is worked out here from two fields: 512-byte sectors, 2 to a cluster, give
        // 1024.
        doc["volume"] = {{"bytes_per_sector", v.bytesPerSector},
                         {"sectors_per_cluster", v.sectorsPerCluster},
                         {"cluster_bytes", v.bytesPerSector * v.sectorsPerCluster},
                         {"fats", v.fatCount},
                         {"sectors_per_fat", v.sectorsPerFat},
                         {"root_entries", v.rootEntries},
                         {"first_data_sector", v.firstDataSector},
                         {"clusters", v.volumeClusters},
                         {"clusters_in_use", v.clustersInUse}};
    } else {
        doc["volume"] = nullptr;
    }
    // Made an array from the start, so that an image without entries gives [] and not null.
    json files = json::array();
    for (const InspectedEntry& entry : inspection.entries) {
        files.push_back({{"path", ToUtf8(entry.path)},
                         {"name", ToUtf8(entry.name)},
                         {"type", entry.IsFolder() ? "folder" : "file"},
                         {"size", entry.size},
                         {"modified", IsoTime(entry)},
                         {"attributes", AttributeLetters(entry.attributes)},
                         {"first_cluster", entry.firstCluster}});
    }
    doc["files"] = files;
    doc["restorable"] = inspection.restorable;
    // Null means no refusal; otherwise it is the same sentence that ends the text report.
    doc["refusal"] =
        inspection.restorable ? json(nullptr) : json(ToUtf8(Verdict(inspection, reporter)));
    json causes = json::array();
    for (const std::wstring& cause : reporter.causes) causes.push_back(ToUtf8(cause));
    doc["causes"] = causes;
    return doc;
}

}  // namespace

int RunInspection(const JobOptions& options, bool json, RunRecord* record) {
    InspectionReporter reporter;
    // Set before the checks run, because they reach the record through Facts().
    reporter.record = record;
    ImageInspection inspection;
    const int result = InspectImage(reporter, options, &inspection);
    // An image by URL that failed says why beside the inspection's own text.
    if (result != 0)
        ReportRemoteFailure(reporter, options.imageFile);
    // Comes after the remote failure has been reported, since that can add an error text and
    // Verdict picks the last one.
    if (record != nullptr && !inspection.restorable)
        record->NoteError(Verdict(inspection, reporter));
    if (!json) {
        // The whole text is filtered, because a cause or an error text may quote the URL as well.
        Host().console.Write(WithoutUserInfo(TextReport(options, inspection, reporter)).c_str());
        return result;
    }
    // Names of a damaged volume may hold bytes that are no UTF-8; they are replaced
    // rather than failing the document.
    std::string text = JsonReport(options, inspection, reporter)
                           .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // dump ends without a line end.
    text += "\n";
    Host().console.Write(WithoutUserInfo(FromUtf8(text)).c_str());
    return result;
}
