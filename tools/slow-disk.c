/* An LD_PRELOAD shim that makes one file behave as a slow disk: every pread of it
 * takes bytes / SLOW_DISK_READ_MBPS, every pwrite SLOW_DISK_WRITE_FACTOR times as long
 * (a flash disk writes several times slower than it reads). The file is SLOW_DISK;
 * any other descriptor is left alone. Built and used by tools/delta-bench.sh:
 *
 *   cc -O2 -shared -fPIC -o slow-disk.so tools/slow-disk.c -ldl
 *   SLOW_DISK=disk.img SLOW_DISK_READ_MBPS=100 SLOW_DISK_WRITE_FACTOR=4 \
 *       LD_PRELOAD=./slow-disk.so vodra ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int g_ready = -1; /* -1 not yet looked at, 0 no target, 1 target known */
static dev_t g_dev;
static ino_t g_ino;
static double g_readNsPerByte;
static double g_writeNsPerByte;

static void Settle(void) {
    if (g_ready >= 0)
        return;
    g_ready = 0;
    const char* path = getenv("SLOW_DISK");
    struct stat st;
    if (path == NULL || stat(path, &st) != 0)
        return;
    const char* mbps = getenv("SLOW_DISK_READ_MBPS");
    const char* factor = getenv("SLOW_DISK_WRITE_FACTOR");
    const double read = mbps != NULL ? atof(mbps) : 100.0;
    const double times = factor != NULL ? atof(factor) : 4.0;
    if (read <= 0)
        return;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_readNsPerByte = 1e3 / read; /* 1e9 ns / (MB/s x 1e6 bytes) */
    g_writeNsPerByte = g_readNsPerByte * times;
    g_ready = 1;
}

static void Delay(int fd, ssize_t bytes, int write) {
    Settle();
    const double nsPerByte = write ? g_writeNsPerByte : g_readNsPerByte;
    struct stat st;
    if (g_ready != 1 || bytes <= 0 || fstat(fd, &st) != 0 || st.st_dev != g_dev ||
        st.st_ino != g_ino)
        return;
    const double ns = (double)bytes * nsPerByte;
    struct timespec wait = {(time_t)(ns / 1e9), (long)(ns - (double)(time_t)(ns / 1e9) * 1e9)};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

#define SHIM(name, type, write)                                        \
    ssize_t name(int fd, type buffer, size_t count, off_t offset) {                \
        static ssize_t (*real)(int, type, size_t, off_t);                          \
        if (real == NULL)                                                          \
            real = (ssize_t(*)(int, type, size_t, off_t))dlsym(RTLD_NEXT, #name);  \
        const ssize_t done = real(fd, buffer, count, offset);                      \
        Delay(fd, done, write);                                                    \
        return done;                                                               \
    }

SHIM(pread, void*, 0)
SHIM(pread64, void*, 0)
SHIM(pwrite, const void*, 1)
SHIM(pwrite64, const void*, 1)
