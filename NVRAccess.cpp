// Non-volatile store: locked transfers between files and memory, the
// configuration checksums, the choice of the platform's SDR file, and
// the NVR image that the BMC's tasks share in NvrSharedMem.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hrxapi/nvr.h"
#include "hrxipmi/bytes.h"
#include "hrxshared/cancellation.h"
#include "hrxshared/logline.h"

char m_SDRFileName[NVR_SDR_FILE_NAME_SIZE];
uint8_t g_NVRUpdate;

namespace {

constexpr char kSource[] = "NVRAccess";

// This file's log lines (see API/LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine openFailed{DBG_CMD_FAILURE, "[%s:%d]NVRAccess : Unable to open file  %s"};
    hrxshared::LogLine lockFailed{DBG_CMD_FAILURE, "[%s:%d]NVRAcces : Error locking File\n"};
    hrxshared::LogLine unlockFailed{DBG_CMD_FAILURE, "[%s:%d]NVRAccess : Error unlocking File\n"};
    // This line alone has no source path and line. Its %s is the file's
    // name below /conf.
    hrxshared::LogLine sdrFileLoaded{DBG_NOTICE, "Loaded %s"};
} kLog;

// The files are data: no execute bits, whatever the umask leaves.
constexpr mode_t kFileMode = 0666;

// Halfwords 3 and 4 of the PM configuration hold its checksum.
constexpr size_t kChecksumHalfword = NVR_CHECKSUM_OFFSET / 2;
constexpr size_t kAfterChecksumHalfword = kChecksumHalfword + 2;

constexpr size_t kPlatformNameSize = 40;
constexpr int kPlatformWithVariants = 5;
constexpr size_t kConfDirLength = sizeof "/conf/" - 1;

// This process's attachment of the image: null until attached, then
// kept for the life of the process.
uint8_t *NvrSharedMemAddr;

// Two halfwords a load: the high and the low half of each word count.
uint32_t sumMsbFirst16(const uint8_t *p, size_t halfwords)
{
    uint32_t sum = 0;
    for (size_t pair = 0; pair < halfwords / 2; pair++) {
        const uint32_t word = hrxipmi::loadMsbFirst32(p + 4 * pair);
        sum += (word >> 16) + (word & 0xFFFF);
    }
    if (halfwords % 2)
        sum += hrxipmi::loadMsbFirst16(p + 2 * (halfwords - 1));
    return sum;
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

const char *sdrFileFormat()
{
    if (get_platformid_ix() != kPlatformWithVariants)
        return "/conf/%s-sdr.dat";
    if (HRX_IsIOXMPresent())
        return "/conf/%sM-IOXM-sdr.dat";
    if (exists("/var/run/Tessor-L"))
        return "/conf/%s-L-sdr.dat";
    if (exists("/var/run/Tessor-M"))
        return "/conf/%s-M-sdr.dat";
    return "/conf/%s-L-sdr.dat";
}

bool mayBeReadOnly(int error)
{
    return error == EACCES || error == EROFS || error == EPERM;
}

// Opens a file for a transfer: read-write, created when missing. A read
// of a file that may be read but not written (mode 0444, a read-only
// /conf) opens it read-only, without creating it. Close-on-exec: a
// program that a task starts meanwhile gets no share of the file's lock.
// Kept out of lockedTransfer, whose descriptor must not live in a
// register across the cancellation frame's setjmp.
__attribute__((noinline)) int openForTransfer(const char *name, uint8_t mode)
{
    const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd != -1 || mode == NVR_WRITE || !mayBeReadOnly(errno))
        return fd;
    return open(name, O_RDONLY | O_CLOEXEC);
}

// Writes all length bytes, going on after a short write, until they are
// written or the system refuses more: what was written, or -1 when
// nothing could be.
ssize_t writeAll(int fd, const uint8_t *bytes, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, bytes + written, length - written);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += size_t(n);
    }
    return written || !length ? ssize_t(written) : -1;
}

// What a write that is reported done must be: on the storage. A file
// system that has nothing to flush (EINVAL) keeps what it was given.
bool onStorage(int fd)
{
    return fdatasync(fd) == 0 || errno == EINVAL;
}

// A transfer of one open file. A thread cancelled inside it (the lock,
// read, write and flush may each be where the cancellation acts) gives
// back the file's lock and descriptor (lockedTransfer, below).
struct Transfer {
    int fd;
    ssize_t moved;
};

void abandonTransfer(void *transfer)
{
    hrxshared::enteringCancellationCleanup();
    const int fd = static_cast<Transfer *>(transfer)->fd;
    file_unlock(fd);
    hrxshared::closeNow(fd);
}

}  // namespace

// ---- Locked file transfers and checksums -----------------------------------

namespace {

// What moves the bytes of a transfer (below), given the open descriptor
// and its context: the bytes moved, 0 or -1.
enum class Move { kRead, kWrite, kLoad };
ssize_t move(Move how, int fd, void *context);

// A transfer of one file under its lock: open, lock, seek to offset,
// move, unlock, close. The result is ReadWriteNVR's. (One function for
// every kind of transfer: its cancellation frame is in the library once.)
int lockedTransfer(const char *name, uint16_t offset, uint8_t mode, Move how, void *context)
{
    const int fd = openForTransfer(name, mode);
    if (fd == -1) {
        HRX_LOG(kLog.openFailed, name);
        return -1;
    }
    Transfer t = {fd, -1};
    pthread_cleanup_push(abandonTransfer, &t);
    if (file_lock_write(fd) == -1)
        HRX_LOG(kLog.lockFailed);
    // A transfer at the wrong place would read the wrong bytes as good
    // ones, or overwrite the start of the file: without the seek, nothing
    // moves.
    t.moved = lseek(fd, offset, SEEK_SET) != -1 ? move(how, fd, context) : -1;
    pthread_cleanup_pop(0);
    const ssize_t moved = t.moved;
    // Unlocked and closed before the log line, which may be a
    // cancellation point: nothing between waits.
    const bool unlocked = file_unlock(fd) != -1;
    hrxshared::closeNow(fd);
    if (!unlocked)
        HRX_LOG(kLog.unlockFailed);
    return moved == 0 ? -1 : int(moved);
}

}  // namespace

namespace {

struct Buffer {
    void *bytes;
    uint16_t length;
};

ssize_t readInto(int fd, void *context)
{
    const auto *buffer = static_cast<Buffer *>(context);
    return read(fd, buffer->bytes, buffer->length);
}

ssize_t writeOut(int fd, void *context)
{
    const auto *buffer = static_cast<Buffer *>(context);
    const ssize_t written = writeAll(fd, static_cast<const uint8_t *>(buffer->bytes), buffer->length);
    return written > 0 && !onStorage(fd) ? -1 : written;
}

}  // namespace

int ReadWriteNVR(const char *name, void *buf, uint16_t offset, uint16_t length, uint8_t mode)
{
    Buffer buffer = {buf, length};
    return lockedTransfer(name, offset, mode, mode != NVR_WRITE ? Move::kRead : Move::kWrite, &buffer);
}

int CalChksum(const void *block, uint16_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(block);
    const size_t halfwords = length / 2;
    uint32_t sum = sumMsbFirst16(bytes, halfwords < kChecksumHalfword ? halfwords : kChecksumHalfword);
    if (halfwords > kAfterChecksumHalfword)
        sum += sumMsbFirst16(bytes + 2 * kAfterChecksumHalfword, halfwords - kAfterChecksumHalfword);
    const uint32_t checksum = 0 - sum;
    if (uint8_t *image = GetNVRAddr(NVR_PM_CONFIG_OFFSET))
        hrxipmi::storeMsbFirst32(image + NVR_CHECKSUM_OFFSET, checksum);
    return int(checksum);
}

int VerifyChksum(const void *block, uint16_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(block);
    const size_t words = length / 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < words; i++)
        sum += hrxipmi::loadMsbFirst32(bytes + 4 * i);
    return sum == 0;
}

// ---- SDR file selection ------------------------------------------------------

char *GetSDRFileName(void)
{
    char platform[kPlatformNameSize] = {};
    get_platformid(platform);
    // The longest name, 39 characters in the IOXM format, takes 60 bytes;
    // a host that leaves its name unterminated is cut at its buffer's end.
    platform[kPlatformNameSize - 1] = '\0';
    snprintf(m_SDRFileName, sizeof m_SDRFileName, sdrFileFormat(), platform);
    IDBG_LINUXAPP_DbgOut(kLog.sdrFileLoaded.level, kLog.sdrFileLoaded.format, m_SDRFileName + kConfDirLength);
    return m_SDRFileName;
}

// ---- The NVR image -------------------------------------------------------------

int InitSharedMemNVR(void)
{
    if (NvrSharedMemAddr)
        return 0;
    void *attached = SHM_CREATE(NVR_SHM_KEY, NVR_SHM_SIZE, kSource, __LINE__);
    // A failure is not remembered: the next call tries again.
    if (attached != reinterpret_cast<void *>(-1))
        NvrSharedMemAddr = static_cast<uint8_t *>(attached);
    return 0;
}

uint8_t *GetNVRAddr(int offset)
{
    return NvrSharedMemAddr ? NvrSharedMemAddr + offset : nullptr;
}

namespace {

// The piece of a file that InitNVR holds on its stack at a time.
constexpr size_t kLoadPiece = 4096;

// Loads a region of the image from the start of its file, as one read
// under the file's lock would, but never through zeros: each piece goes
// through a buffer of this call's own, and only what lies past the
// file's end (or past a failed read) is cleared. Another task that
// writes the region back meanwhile writes the file's bytes, or those
// the region held before, never zeros in their place.
// The piece lies in loadRegion's frame: the transfers that don't load
// (ReadWriteNVR) never have it on their stack.
struct Region {
    uint8_t *bytes;
    size_t size;
    size_t loaded;
    uint8_t *piece;
};

ssize_t loadPieces(int fd, void *context)
{
    auto *region = static_cast<Region *>(context);
    while (region->loaded < region->size) {
        const size_t left = region->size - region->loaded;
        const size_t want = left < kLoadPiece ? left : kLoadPiece;
        const ssize_t n = read(fd, region->piece, want);
        if (n <= 0)
            break;
        memcpy(region->bytes + region->loaded, region->piece, size_t(n));
        region->loaded += size_t(n);
        // A short read is the file's end, as for a single read.
        if (size_t(n) < want)
            break;
    }
    return ssize_t(region->loaded);
}

void loadRegion(const char *name, uint8_t *bytes, size_t size)
{
    uint8_t piece[kLoadPiece];
    Region region = {bytes, size, 0, piece};
    lockedTransfer(name, 0, NVR_READ, Move::kLoad, &region);
    memset(bytes + region.loaded, 0, size - region.loaded);
}

// Direct calls, so that the deepest stack of a transfer can be read from
// the code.
ssize_t move(Move how, int fd, void *context)
{
    switch (how) {
    case Move::kRead: return readInto(fd, context);
    case Move::kWrite: return writeOut(fd, context);
    case Move::kLoad: break;
    }
    return loadPieces(fd, context);
}

}  // namespace

int InitNVR(void)
{
    InitSharedMemNVR();
    uint8_t *image = GetNVRAddr(0);
    if (!image)
        return 0;
    loadRegion(NVR_PM_CONFIG_FILE, image + NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE);
    loadRegion(GetSDRFileName(), image + NVR_SDR_OFFSET, NVR_SDR_SIZE);
    loadRegion(NVR_SEL_FILE, image + NVR_SEL_OFFSET, NVR_SEL_SIZE);
    return 0;
}
