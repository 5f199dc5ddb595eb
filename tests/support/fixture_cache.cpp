#include "support/fixture_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/types.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a: the same recipe names the same file in every process and every run.
std::string RecipeKey(const std::string& recipe) {
    u64 hash = 0xcbf29ce484222325ull;
    for (unsigned char c : recipe) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// True when file is name-<key of a recipe> or its lock or temporary file.
bool IsFixtureFile(const std::string& file, const std::string& name) {
    const size_t key = name.size() + 1;
    if (file.size() < key + 16 || file.compare(0, key, name + "-") != 0)
        return false;
    for (size_t i = key; i < key + 16; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(file[i])))
            return false;
    }
    return file.size() == key + 16 || file[key + 16] == '.';
}

// What a changed recipe left of the fixture: its earlier files.
void RemoveOtherRecipes(const fs::path& dir, const std::string& name, const std::string& keep) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir, ec)) {
        const std::string file = item.path().filename().string();
        if (IsFixtureFile(file, name) && file.compare(0, keep.size(), keep) != 0)
            fs::remove(item.path(), ec);
    }
}

// Holds an exclusive lock on the file at path while it lives.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

std::string CachedFixture(const std::string& name, const std::string& recipe,
                          const std::function<bool(const std::string& path)>& make) {
    const fs::path dir = VODRA_FIXTURE_CACHE;
    const std::string file = name + "-" + RecipeKey(recipe);
    const std::string path = (dir / file).string();
    std::error_code ec;
    if (fs::exists(path, ec))
        return path;
    fs::create_directories(dir, ec);
    FileLock lock(path + ".lock");
    if (!lock.Held())
        return "";
    // Another process may have made it while this one waited for the lock.
    if (fs::exists(path, ec))
        return path;
    RemoveOtherRecipes(dir, name, file);
    // Under the lock no one else writes here: what is left is from a process that died.
    const std::string temporary = path + ".part";
    fs::remove(temporary, ec);
    if (!make(temporary)) {
        fs::remove(temporary, ec);
        return "";
    }
    fs::permissions(temporary,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
    if (ec || std::rename(temporary.c_str(), path.c_str()) != 0) {
        fs::remove(temporary, ec);
        return "";
    }
    return path;
}

bool CopyFixture(const std::string& fixture, const std::string& to) {
    if (RunProcess({"cp", "--sparse=always", fixture, to}).exitCode != 0)
        return false;
    std::error_code ec;
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ec);
    return !ec;
}

bool SameFileBytes(const std::string& a, const std::string& b) {
    std::error_code errorA, errorB;
    if (fs::file_size(a, errorA) != fs::file_size(b, errorB) || errorA || errorB)
        return false;
    std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
    std::vector<char> bufA(1 << 20), bufB(1 << 20);
    while (inA && inB) {
        inA.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
        inB.read(bufB.data(), static_cast<std::streamsize>(bufB.size()));
        if (inA.gcount() != inB.gcount() ||
            !std::equal(bufA.begin(), bufA.begin() + inA.gcount(), bufB.begin()))
            return false;
    }
    return inA.eof() && inB.eof();
}
