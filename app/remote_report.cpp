/*
 * Turns the failure the host recorded for a URL into one error text, chosen by its kind. It only
 * looks the failure up, so it has to be called after the access that failed.
 */
#include "app/remote_report.h"

#include "net/http_file.h"
#include "platform/files.h"
#include "platform/host.h"

void ReportRemoteFailure(Reporter& reporter, const wchar_t* name, bool afterOpenLine) {
    if (!IsUrl(name))
        return;
    const RemoteFailure failure = Host().files.RemoteFailureOf(name);
    // Ends the open line only when an error text will follow it.
    if (failure.kind != RemoteFailureKind::None && afterOpenLine)
        reporter.ProgressLine(TextId::ProgressLineEnd);
    // Points into failure, which has to live until the text is reported.
    const wchar_t* url = failure.url.c_str();
    const int status = static_cast<int>(failure.status);
    switch (failure.kind) {
        case RemoteFailureKind::None:
            return;
        case RemoteFailureKind::Status:
            reporter.Error(TextId::UrlStatus, url, status);
            return;
        case RemoteFailureKind::NoRanges:
            reporter.Error(TextId::UrlNoRanges, url, status);
            return;
        case RemoteFailureKind::ShortBody:
            reporter.Error(TextId::UrlShortBody, url, status);
            return;
        case RemoteFailureKind::BadRange:
            reporter.Error(TextId::UrlBadRange, url, status);
            return;
        case RemoteFailureKind::Changed:
            reporter.Error(TextId::UrlChanged, url, status);
            return;
        // Without an answer there is no HTTP status, so the detail text is passed instead.
        case RemoteFailureKind::NoAnswer:
            reporter.Error(TextId::UrlNoAnswer, url, failure.detail.c_str());
            return;
        case RemoteFailureKind::Transfer:
            reporter.Error(TextId::UrlTransferFailed, url, status, failure.detail.c_str());
            return;
    }
}
