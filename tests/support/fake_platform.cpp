#include "support/fake_platform.h"

#include <cstring>
#include <cwchar>

#include "platform/host_disks.h"
#include "base/text_format.h"

namespace {

int NumberOfName(const wchar_t* name) {
    int n = 0;
    if (name == nullptr || swscanf(name, L"DSK%d:", &n) != 1)
        return 0;
    return n;
}

}  // namespace

FakeDisk MakeFakeDisk(u32 count, u32 bytesPerSector) {
    FakeDisk disk;
    disk.data.assign(static_cast<size_t>(count) * bytesPerSector, 0);
    disk.info.dwTotalSectors = count;
    disk.info.dwBytesPerSector = bytesPerSector;
    return disk;
}

// Every store starts on line, as on the terminal.
FakePlatform::FakePlatform() {
    for (int n = 1; n <= 9; ++n) SetOwnMountOnline(n, true);
    SetHost(this);
}
FakePlatform::~FakePlatform() {
    SetHost(nullptr);
}

FakeDisk* FakePlatform::DiskOf(Handle h, int kind) {
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.kind != kind)
        return nullptr;
    auto d = disks.find(it->second.number);
    return d == disks.end() ? nullptr : &d->second;
}

Handle FakePlatform::OpenDevice(const wchar_t* name) {
    int n = NumberOfName(name);
    if (disks.count(n) == 0) {
        SetLastError(2);
        return INVALID_HANDLE;
    }
    Handle h = next_++;
    handles_[h] = {n, 0};
    ++openDevices;
    return h;
}

bool FakePlatform::CloseDevice(Handle device) {
    FakeDisk* disk = DiskOf(device, 0);
    if (disk == nullptr || disk->failClose) {
        SetLastError(6);
        return false;
    }
    handles_.erase(device);
    --openDevices;
    return true;
}

bool FakePlatform::DeviceIoControl(Handle device, u32 code, void* in, u32 inSize, void* out,
                                   u32 outSize) {
    FakeDisk* disk = DiskOf(device, 0);
    if (disk == nullptr) {
        SetLastError(6);
        return false;
    }
    if (code == IOCTL_DISK_GETINFO) {
        bool firstForm = out != nullptr && outSize >= DISK_INFO_SIZE;
        bool secondForm = in != nullptr && inSize >= DISK_INFO_SIZE;
        if (disk->failGeometry || (firstForm && disk->answerSecondFormOnly) ||
            (!firstForm && !secondForm)) {
            SetLastError(50);
            return false;
        }
        memcpy(firstForm ? out : in, &disk->info, sizeof(DiskInfo));
        return true;
    }
    if (code == IOCTL_DISK_FLUSH_CACHE) {
        if (disk->failFlush) {
            SetLastError(0x1D);
            return false;
        }
        return true;
    }
    auto* request = static_cast<SgRequest*>(in);
    u64 bps = disk->info.dwBytesPerSector;
    u64 first = request->dwStartSector;
    u64 count = request->dwNumSectors;
    u64 bytes = count * bps;
    i64 failAt = code == IOCTL_DISK_READ ? disk->failReadAt : disk->failWriteAt;
    if (failAt >= 0 && static_cast<u64>(failAt) >= first &&
        static_cast<u64>(failAt) < first + count) {
        SetLastError(0x1F);
        return false;
    }
    if ((first + count) * bps > disk->data.size() || request->buffers[0].dwLength < bytes) {
        SetLastError(27);
        return false;
    }
    if (code == IOCTL_DISK_READ) {
        memcpy(request->buffers[0].pBuffer, disk->data.data() + first * bps, bytes);
    } else {
        memcpy(disk->data.data() + first * bps, request->buffers[0].pBuffer, bytes);
        ++disk->writes;
    }
    return true;
}

Handle FakePlatform::OpenStore(const wchar_t* name) {
    int n = NumberOfName(name);
    auto it = disks.find(n);
    if (it == disks.end() || !it->second.storeKnown) {
        SetLastError(2);
        return INVALID_HANDLE;
    }
    Handle h = next_++;
    handles_[h] = {n, 1};
    return h;
}

bool FakePlatform::DismountStore(Handle store) {
    FakeDisk* disk = DiskOf(store, 1);
    if (disk == nullptr)
        return false;
    int n = handles_[store].number;
    events.push_back("dismount DSK" + std::to_string(n) + ":");
    if (disk->failDismount)
        return false;
    SetOwnMountOnline(n, false);
    return true;
}

Handle FakePlatform::FindFirstPartition(Handle store, PartitionInfo* info) {
    if (DiskOf(store, 1) == nullptr || info->cbSize != PARTITION_INFO_SIZE)
        return INVALID_HANDLE;
    wcscpy(info->szPartitionName, L"Part00");
    Handle h = next_++;
    handles_[h] = {handles_[store].number, 2};
    return h;
}

Handle FakePlatform::OpenPartition(Handle store, const wchar_t* name) {
    if (DiskOf(store, 1) == nullptr || wcscmp(name, L"Part00") != 0)
        return INVALID_HANDLE;
    Handle h = next_++;
    handles_[h] = {handles_[store].number, 3};
    return h;
}

bool FakePlatform::MountPartition(Handle partition) {
    FakeDisk* disk = DiskOf(partition, 3);
    if (disk == nullptr)
        return false;
    int n = handles_[partition].number;
    events.push_back("mount DSK" + std::to_string(n) + ":");
    if (disk->failMount)
        return false;
    SetOwnMountOnline(n, true);
    return true;
}

void FakePlatform::FindClosePartition(Handle search) {
    handles_.erase(search);
}

void FakePlatform::CloseHandle(Handle handle) {
    auto it = handles_.find(handle);
    if (it != handles_.end() && it->second.kind != 0)
        handles_.erase(it);
}

bool FakePlatform::ConsoleReadLine(wchar_t* buffer, int count) {
    if (input.empty()) {
        buffer[0] = 0;
        return false;
    }
    int n = 0;
    while (n < count - 1 && !input.empty()) {
        wchar_t c = input.front();
        input.erase(0, 1);
        buffer[n++] = c;
        if (c == L'\n')
            break;
    }
    buffer[n] = 0;
    return true;
}

int FakePlatform::ConsoleReadChar() {
    if (input.empty())
        return -1;
    wchar_t c = input.front();
    input.erase(0, 1);
    return static_cast<int>(c);
}

void FakePlatform::SetSystemPowerState(const wchar_t*, u32 flags, u32 options) {
    events.push_back(ToUtf8(FormatText(L"reset %08X %u", flags, options)));
}
