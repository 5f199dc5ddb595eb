/*
 * Builds a folder tree under a temporary name and gives it its real name only at Commit.
 * MakeHostFolderTree opens the parent folder, accepts a name that is free or an empty folder,
 * makes the temporary folder and passes both descriptors to a HostFolderTree. Callers then name
 * folders by index into folders_, 0 being the top. FinishFolder closes a folder, so it comes after
 * everything in that folder is made. A tree destroyed without a successful Commit is deleted.
 */
#include "platform/host_folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/text_format.h"
#include "platform/host_file.h"

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name must be one path component, or the calls that use it could reach outside the folder they
// are given. The zero character is refused because c_str() would end there: "a\0b" would be made
// as "a".
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Opens the folder at path one component at a time, never through a symbolic link.
int OpenFolderNoLinks(const std::string& path, FolderRefusal* refusal) {
    int fd = open(path.starts_with('/') ? "/" : ".", DIR_FLAGS);
    size_t at = 0;
    while (fd >= 0 && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        // Leading and doubled slashes give empty parts, so "/a//b" opens "/", then "a", then "b".
        if (part.empty() || part == ".")
            continue;
        int next = openat(fd, part.c_str(), DIR_FLAGS);
        if (next < 0) {
            // The failed open alone does not tell a link from a missing or plain entry, so the
            // entry itself is looked at.
            struct stat st;
            bool link =
                fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            *refusal = link ? FolderRefusal::Link : FolderRefusal::Failed;
        }
        close(fd);
        fd = next;
    }
    if (fd < 0 && *refusal == FolderRefusal::None)
        *refusal = FolderRefusal::Failed;
    return fd;
}

// A folder that cannot be opened counts as not empty, so the caller refuses it rather than replace
// it.
bool FolderIsEmpty(int parent, const char* name) {
    int fd = openat(parent, name, DIR_FLAGS);
    if (fd < 0)
        return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// Removes name in parent with everything below it, following no link.
void RemoveTree(int parent, const char* name) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    int fd = openat(parent, name, DIR_FLAGS);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            // The names are gathered before the first removal, because deleting entries while
            // readdir walks the folder can upset the walk.
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir)) {
                const std::string n = entry->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            for (const std::string& n : names) RemoveTree(dirfd(dir), n.c_str());
            closedir(dir);
        } else {
            close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// Reads time as local time, in whole seconds. tm counts years from 1900 and months from 0, so
// March 2024 becomes tm_year 124 and tm_mon 2.
timespec HostTime(const SystemTime& time) {
    tm local{};
    local.tm_year = time.wYear - 1900;
    local.tm_mon = time.wMonth - 1;
    local.tm_mday = time.wDay;
    local.tm_hour = time.wHour;
    local.tm_min = time.wMinute;
    local.tm_sec = time.wSecond;
    local.tm_isdst = -1;  // the local clock's rule for that day
    timespec spec{};
    spec.tv_sec = mktime(&local);
    return spec;
}

class HostFolderTree : public FolderTree {
  public:
    HostFolderTree(int parent, std::string name, std::string partial, bool replaceEmpty, int top)
        : parent_(parent),
          name_(std::move(name)),
          partial_(std::move(partial)),
          replaceEmpty_(replaceEmpty),
          folders_{top} {}

    // parent_ is closed last because the removal reaches the tree by name through it.
    ~HostFolderTree() override {
        CloseFolders();
        if (!committed_)
            RemoveTree(parent_, partial_.c_str());
        close(parent_);
    }

    // Returns the new folder's index, for use as parent in later calls. mkdirat fails on a name
    // already there, so a duplicate gives -1.
    int MakeFolder(int parent, const wchar_t* name) override {
        const std::string n = ToUtf8(name);
        const int at = Folder(parent);
        if (at < 0 || !ValidName(n) || mkdirat(at, n.c_str(), 0755) != 0)
            return -1;
        int fd = openat(at, n.c_str(), DIR_FLAGS);
        if (fd < 0)
            return -1;
        folders_.push_back(fd);
        return static_cast<int>(folders_.size() - 1);
    }

    std::unique_ptr<File> MakeFile(int parent, const wchar_t* name) override {
        const std::string n = ToUtf8(name);
        const int at = Folder(parent);
        if (at < 0 || !ValidName(n))
            return nullptr;
        int fd = openat(at, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        return MakeHostFile(fd, true);
    }

    // To be called once the file is closed, since a later write would move the modification time
    // again.
    bool SetFileTime(int parent, const wchar_t* name, const SystemTime& time) override {
        const std::string n = ToUtf8(name);
        const int at = Folder(parent);
        const timespec times[2] = {HostTime(time), HostTime(time)};
        return at >= 0 && ValidName(n) && utimensat(at, n.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Comes after the folder's last entry, as making another would change its time. The index is
    // dead afterwards, and the sync is done here because Commit passes over closed folders.
    bool FinishFolder(int folder, const SystemTime& time) override {
        const int fd = Folder(folder);
        if (fd < 0)
            return false;
        const timespec times[2] = {HostTime(time), HostTime(time)};
        bool done = futimens(fd, times) == 0 && fsync(fd) == 0;
        close(fd);
        folders_[folder] = -1;
        return done;
    }

    // Folders are synced first so that the final name does not reach the medium ahead of their
    // entries. The indices are dead afterwards even on failure, when the temporary tree stays
    // until the destructor removes it.
    bool Commit() override {
        bool synced = true;
        for (int fd : folders_) {
            if (fd >= 0 && fsync(fd) != 0)
                synced = false;
        }
        CloseFolders();
        if (!synced)
            return false;
        // An empty folder at the name is replaced in one step (rename refuses one that
        // has been filled meanwhile); otherwise the name must still be free.
        int done = replaceEmpty_ ? renameat(parent_, partial_.c_str(), parent_, name_.c_str())
                                 : renameat2(parent_, partial_.c_str(), parent_, name_.c_str(),
                                             RENAME_NOREPLACE);
        if (done != 0)
            return false;
        // From here the destructor leaves the tree alone. The rename changes the parent folder,
        // which the sync below puts on the medium.
        committed_ = true;
        fsync(parent_);
        return true;
    }

  private:
    int Folder(int folder) const {
        return folder >= 0 && static_cast<size_t>(folder) < folders_.size() ? folders_[folder] : -1;
    }
    void CloseFolders() {
        for (int& fd : folders_) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    int parent_;
    std::string name_;
    std::string partial_;
    bool replaceEmpty_;
    // Descriptors by index, -1 once closed. Entries are never erased, so an index keeps its
    // meaning.
    std::vector<int> folders_;
    bool committed_ = false;
};

}  // namespace

std::unique_ptr<FolderTree> MakeHostFolderTree(const std::string& path, FolderRefusal* refusal) {
    *refusal = FolderRefusal::None;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // "/a/b/" gives parent "/a" and name "b"; "b" gives parent "."; "/b" gives parent "/". A bare
    // "/" leaves an empty name and is refused below.
    const size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string parentPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    if (!ValidName(name)) {
        *refusal = FolderRefusal::Failed;
        return nullptr;
    }
    const int parent = OpenFolderNoLinks(parentPath, refusal);
    if (parent < 0)
        return nullptr;

    bool replaceEmpty = false;
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            *refusal = FolderRefusal::Link;
        else if (!S_ISDIR(st.st_mode))
            *refusal = FolderRefusal::NotFolder;
        else if (!FolderIsEmpty(parent, name.c_str()))
            *refusal = FolderRefusal::NotEmpty;
        replaceEmpty = true;
    } else if (errno != ENOENT) {
        *refusal = FolderRefusal::Failed;
    }
    if (*refusal != FolderRefusal::None) {
        close(parent);
        return nullptr;
    }

    // A hidden sibling with a name no other run picks: the process and a counter.
    static unsigned counter = 0;
    // For "out" the first name in process 1234 is ".out.partial-1234-1". If an earlier process
    // with the same number left that name behind, the next count is tried; another error ends the
    // tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string partial =
            "." + name + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        if (mkdirat(parent, partial.c_str(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        int top = openat(parent, partial.c_str(), DIR_FLAGS);
        if (top < 0) {
            unlinkat(parent, partial.c_str(), AT_REMOVEDIR);
            break;
        }
        return std::make_unique<HostFolderTree>(parent, name, partial, replaceEmpty, top);
    }
    close(parent);
    *refusal = FolderRefusal::Failed;
    return nullptr;
}
