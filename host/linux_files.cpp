// The Linux host's files: host paths in UTF-8, and "\Hard Disk\..." under the kernel's
// mount of DSK1: or through the volume the program installed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>

#include "base/text_format.h"
#include "host/linux_platform.h"
#include "net/http_file.h"
#include "net/http_upload.h"
#include "platform/descriptors.h"
#include "platform/host_disks.h"
#include "platform/host_file.h"
#include "platform/host_folder_tree.h"

namespace {

HardDiskVolume* g_hardDisk = nullptr;

constexpr wchar_t HARD_DISK_PREFIX[] = L"\\Hard Disk\\";

bool HasHardDiskPrefix(const wchar_t* path) {
    size_t n = wcslen(HARD_DISK_PREFIX);
    if (wcslen(path) < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (towlower(static_cast<wint_t>(path[i])) !=
            towlower(static_cast<wint_t>(HARD_DISK_PREFIX[i]))) {
            return false;
        }
    }
    return true;
}

// "\Hard Disk\..." is served by the tool's own mount of DSK1: when the host has no
// kernel mount of it.
bool OnOwnMount(const wchar_t* path) {
    return path != nullptr && HasHardDiskPrefix(path) && HostMountPoint(FLASH_DISK).empty();
}

// The part of a "\Hard Disk\..." path below the volume's root.
const wchar_t* BelowHardDisk(const wchar_t* path) {
    return path + wcslen(HARD_DISK_PREFIX);
}

// Maps a path of the program to a host path ("\Hard Disk\..." through DSK1:'s mount).
// Empty when the path cannot be reached now.
std::string HostPath(const wchar_t* path) {
    if (path == nullptr || IsUrl(path))
        return {};
    if (!HasHardDiskPrefix(path))
        return ToUtf8(path);
    std::string mountPoint = HostMountPoint(FLASH_DISK);
    if (mountPoint.empty())
        return {};
    std::wstring rest = path + wcslen(HARD_DISK_PREFIX);
    for (wchar_t& c : rest) {
        if (c == L'\\')
            c = L'/';
    }
    return mountPoint + "/" + ToUtf8(rest);
}

bool Interrupted() {
    return Host().interrupts.Signal() != 0;
}

HttpFileSettings HostHttpSettings() {
    HttpFileSettings settings;
    // In slices, so that an interrupt ends the wait before a retry within a second.
    settings.sleep = [](u32 milliseconds) {
        constexpr u32 SLICE = 50;
        for (u32 slept = 0; slept < milliseconds && !Interrupted(); slept += SLICE) {
            const u32 left = milliseconds - slept;
            std::this_thread::sleep_for(std::chrono::milliseconds(left < SLICE ? left : SLICE));
        }
    };
    return settings;
}

// The floor under which a transfer has stalled, over a window that
// VODRA_HTTP_STALL_SECONDS may set (whole seconds, 1 to 3600), and the interrupts
// that end a transfer at once.
CurlLimits HostCurlLimits() {
    CurlLimits limits;
    if (const char* text = getenv("VODRA_HTTP_STALL_SECONDS"); text != nullptr) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == 0 && seconds >= 1 && seconds <= 3600)
            limits.stallSeconds = seconds;
    }
    limits.interrupted = Interrupted;
    return limits;
}

}  // namespace

void SetHardDiskVolume(HardDiskVolume* volume) {
    g_hardDisk = volume;
}

bool LinuxFiles::ReserveStandardOutput() {
    if (reservedOutput_ != -1)
        return reservedOutput_ >= 0;
    // An image on standard output must not land on a disk: a block device, a DSKn:'s
    // file, or a folder are refused as a named output is.
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) ||
        DiskOfFile(st) != 0) {
        return false;
    }
    fflush(stdout);
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // A reader that goes away fails the next write instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    reservedOutput_ = fd;
    return true;
}

std::unique_ptr<File> LinuxFiles::OpenFile(const wchar_t* path, FileMode mode) {
    if (mode == FileMode::Create && std::wcscmp(path, L"-") == 0) {
        if (!ReserveStandardOutput())
            return nullptr;
        const int fd = reservedOutput_;
        reservedOutput_ = -2;
        return MakeStreamFile(fd);
    }
    if (mode == FileMode::Read && std::wcscmp(path, L"-") == 0) {
        if (!input_)
            input_ = MakeInputStream(STDIN_FILENO);
        return OpenInputStream(input_);
    }
    if (IsUrl(path)) {
        // A new file on a web server is uploaded as it is written.
        if (mode == FileMode::Create) {
            const std::wstring name = path;
            return OpenHttpUpload(
                MakeCurlUploadTransport(HostCurlLimits()), ToUtf8(path),
                [this, name](const UploadAnswer& answer) { NoteUploadFailure(name, answer); });
        }
        if (mode != FileMode::Read)
            return nullptr;
        const std::wstring name = path;
        HttpFileSettings settings = HostHttpSettings();
        settings.failed = [failures = remoteFailures_, name](const RemoteFailure& failure) {
            (*failures)[name] = failure;
        };
        RemoteFailure failure;
        std::unique_ptr<File> file =
            OpenHttpFile(MakeCurlTransport(HostCurlLimits()), name, std::move(settings), &failure);
        if (file == nullptr)
            (*remoteFailures_)[name] = failure;
        else
            remoteFailures_->erase(name);
        return file;
    }
    if (OnOwnMount(path))
        return g_hardDisk != nullptr ? g_hardDisk->OpenFile(BelowHardDisk(path), mode) : nullptr;
    std::string host = HostPath(path);
    if (host.empty())
        return nullptr;
    int flags = mode == FileMode::Read     ? O_RDONLY
                : mode == FileMode::Create ? O_RDWR | O_CREAT | O_TRUNC
                                           : O_RDWR;
    // Without a wait in open(): a FIFO would hold it until a writer came, deaf to
    // every interrupt.
    int fd = OpenDescriptor(host.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // A FIFO or socket by name is refused: an image is read from a stream only as
    // standard input ("-"), and a checksum or boot code file is a file.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        errno = ESPIPE;
        return nullptr;
    }
    const int blocking = fcntl(fd, F_GETFL);
    if (blocking < 0 || fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    return MakeHostFile(fd, mode != FileMode::Read);
}

std::unique_ptr<File> LinuxFiles::KeepStream(File& stream, StreamKeepFailure* failure) {
    const char* folder = getenv("TMPDIR");
    return KeepStreamInFolder(stream, folder != nullptr && *folder != 0 ? folder : "/tmp", failure);
}

FileAttributes LinuxFiles::Attributes(const wchar_t* path) {
    // An image on a web server can only be read.
    constexpr FileAttributes REMOTE_FILE{FileKind::File, FILE_ARCHIVE | FILE_READ_ONLY};
    // "-" is standard input, read as an image.
    if (std::wcscmp(path, L"-") == 0)
        return REMOTE_FILE;
    if (IsUrl(path)) {
        RemoteFailure failure;
        if (ProbeHttpFile(*MakeCurlTransport(HostCurlLimits()), path, HostHttpSettings(),
                          &failure)) {
            remoteFailures_->erase(path);
            return REMOTE_FILE;
        }
        (*remoteFailures_)[path] = failure;
        // Only the server's word makes a file absent. One that cannot be reached may
        // well have it: its open fails then, and a checksum file that cannot be had is
        // not taken for one that is not there.
        const bool absent = failure.kind == RemoteFailureKind::Status &&
                            (failure.status == 404 || failure.status == 410);
        return absent ? FileAttributes{} : REMOTE_FILE;
    }
    if (OnOwnMount(path)) {
        return g_hardDisk != nullptr ? g_hardDisk->Attributes(BelowHardDisk(path))
                                     : FileAttributes{};
    }
    std::string host = HostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return {};
    FileAttributes attributes = S_ISDIR(st.st_mode) ? FileAttributes{FileKind::Folder, 0}
                                                    : FileAttributes{FileKind::File, FILE_ARCHIVE};
    if ((st.st_mode & S_IWUSR) == 0)
        attributes.bits |= FILE_READ_ONLY;
    return attributes;
}

bool LinuxFiles::NameExists(const wchar_t* path) {
    if (Attributes(path).Exists())
        return true;
    if (IsUrl(path) || OnOwnMount(path))
        return false;
    const std::string host = HostPath(path);
    struct stat st;
    return !host.empty() && lstat(host.c_str(), &st) == 0;
}

bool LinuxFiles::SetAttributes(const wchar_t* path, u8 bits) {
    if (IsUrl(path))
        return false;
    if (OnOwnMount(path))
        return g_hardDisk != nullptr && g_hardDisk->SetAttributes(BelowHardDisk(path), bits);
    std::string host = HostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    mode = (bits & FILE_READ_ONLY) != 0 ? (mode & ~0222) : (mode | S_IWUSR);
    return chmod(host.c_str(), mode) == 0;
}

void LinuxFiles::NoteUploadFailure(const std::wstring& name, const UploadAnswer& answer) {
    RemoteFailure failure;
    failure.url = DisplayUrl(name);
    failure.status = answer.status;
    failure.kind = answer.complete      ? RemoteFailureKind::Status
                   : answer.status == 0 ? RemoteFailureKind::NoAnswer
                                        : RemoteFailureKind::Transfer;
    failure.detail = FromUtf8(answer.error);
    (*remoteFailures_)[name] = failure;
    // The job asks under the image's own name, which the upload's partial name
    // stands beside.
    const std::wstring suffix = L".partial";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        (*remoteFailures_)[name.substr(0, name.size() - suffix.size())] = failure;
    }
}

namespace {

// Puts the folder that holds path, with its names, onto the medium.
bool SyncFolderOf(const std::string& path) {
    std::string dir =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    int fd = OpenDescriptor(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool durable = fsync(fd) == 0;
    close(fd);
    return durable;
}

}  // namespace

bool LinuxFiles::Remove(const wchar_t* path) {
    if (IsUrl(path))
        return DeleteHttpFile(*MakeCurlUploadTransport(HostCurlLimits()), ToUtf8(path));
    std::string host = HostPath(path);
    // Put on the medium before whatever follows it, as a checksum file taken away
    // before its image is replaced must be.
    return !host.empty() && unlink(host.c_str()) == 0 && SyncFolderOf(host);
}

bool LinuxFiles::AppendDurably(const wchar_t* path, const std::string& bytes) {
    const std::string host = HostPath(path);
    if (host.empty())
        return false;
    const int fd = open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return false;
    // One write, so that lines of programs appending at once do not interleave.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    const bool written = n == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    return close(fd) == 0 && written;
}

bool LinuxFiles::ReplaceFile(const wchar_t* from, const wchar_t* to) {
    if (IsUrl(from) || IsUrl(to)) {
        if (!IsUrl(from) || !IsUrl(to))
            return false;
        const UploadAnswer answer =
            MakeCurlUploadTransport(HostCurlLimits())->Move(ToUtf8(from), ToUtf8(to));
        if (!answer.Succeeded())
            NoteUploadFailure(from, answer);
        return answer.Succeeded();
    }
    std::string a = HostPath(from), b = HostPath(to);
    if (a.empty() || b.empty() || rename(a.c_str(), b.c_str()) != 0)
        return false;
    // The new name is durable only once its directory is on the medium: a folder that
    // cannot be put there fails the replacement, though the new file already has
    // the name.
    return SyncFolderOf(b);
}

std::unique_ptr<FolderTree> LinuxFiles::NewFolderTree(const wchar_t* path, FolderRefusal* refusal) {
    std::string host = HostPath(path);
    if (host.empty()) {
        *refusal = FolderRefusal::Failed;
        return nullptr;
    }
    return MakeHostFolderTree(host, refusal);
}

RemoteFailure LinuxFiles::RemoteFailureOf(const wchar_t* path) {
    if (path == nullptr)
        return {};
    auto found = remoteFailures_->find(path);
    return found != remoteFailures_->end() ? found->second : RemoteFailure{};
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a and b hold the same bytes: one file, one device, or a loop device and
// the file behind it.
bool SameStorage(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode))
        return a.st_rdev == b.st_rdev;
    if (!S_ISBLK(a.st_mode) && !S_ISBLK(b.st_mode))
        return SameFile(a, b);
    struct stat backing;
    const struct stat& device = S_ISBLK(a.st_mode) ? a : b;
    const struct stat& file = S_ISBLK(a.st_mode) ? b : a;
    const std::string backingFile = LoopBackingFile("/sys", device.st_rdev);
    return !backingFile.empty() && stat(backingFile.c_str(), &backing) == 0 &&
           SameFile(backing, file);
}

}  // namespace

ImageSourceRefusal LinuxFiles::CheckImageSource(const wchar_t* path, int targetDisk) {
    if (IsUrl(path) || OnOwnMount(path) || std::wcscmp(path, L"-") == 0)
        return ImageSourceRefusal::None;
    const std::string host = HostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return ImageSourceRefusal::None;
    if (S_ISCHR(st.st_mode))
        return ImageSourceRefusal::DeviceNode;
    DiskConfig config;
    struct stat disk;
    if (ReadDiskConfig(targetDisk, &config) && stat(config.path.c_str(), &disk) == 0 &&
        SameStorage(st, disk)) {
        return ImageSourceRefusal::Target;
    }
    return ImageSourceRefusal::None;
}

OutputRefusal LinuxFiles::CheckOutputFile(const wchar_t* path) {
    // A web server's file is uploaded beside its name and moved into place: whether
    // the server takes it is the upload's answer.
    if (IsUrl(path))
        return OutputRefusal::None;
    const std::string host = HostPath(path);
    struct stat st;
    // A name to be created, or one the own mount serves, is the open's to judge.
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return OutputRefusal::None;
    if (S_ISDIR(st.st_mode))
        return OutputRefusal::Folder;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        return OutputRefusal::DeviceNode;
    if (S_ISFIFO(st.st_mode))
        return OutputRefusal::Fifo;
    if (S_ISSOCK(st.st_mode))
        return OutputRefusal::Socket;
    if (DiskOfFile(st) != 0)
        return OutputRefusal::Disk;
    // Renaming over a file needs only its folder's permission; the file's own says
    // whether the caller may replace what it holds.
    if (faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS) != 0)
        return OutputRefusal::NotWritable;
    return OutputRefusal::None;
}
