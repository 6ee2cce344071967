// Non-volatile files, checksums, SDR file selection and the NVR image.
//
// The image is attached once per process and never let go, so every
// test that attaches it does so in a child process: this process stays
// one that never attached it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "TestSupport.h"

using hrxtest::Bytes;
using hrxtest::inFreshProcess;
using hrxtest::kUntouched;
using hrxtest::LogCapture;

// ---- The host's platform identity, hook and file locks, observed -----------

namespace {

// The name that get_platformid gives out. With "P1" the default SDR file is /conf/P1-sdr.dat,
// which is why kSdrFile is spelled that way; a test that changes the name has to expect another
// file.
std::string platformName = "P1";
// When set, get_platformid fills all 40 bytes of the caller's buffer and leaves no NUL, so
// platformName is not used.
bool platformNameUnterminated;
int platformIndex;
int ioxmPresent;
int ioxmCalls;
// The marker paths handed to stat or stat64, in call order and with repeats kept, so a test can
// check which markers were tried and which were not.
std::vector<std::string> markersLookedAt;

// When set, the lock or unlock call returns -1 without reaching the real function, so the lock
// state of the file stays what it was before the call.
bool failLock, failUnlock;
struct LockCall {
    bool lock;
    int fd;
    off_t position;  // the file position when the call was made
    std::string path;
    bool writersKeptOut;  // after the call: no writer could lock the file
};
// Both lock functions append here, and failing calls are recorded too. A plain ReadWriteNVR call
// thus leaves two entries: the lock, then the unlock. Tests clear it after their own preparations,
// so that the indexes 0 and 1 mean the call under test.
std::vector<LockCall> lockCalls;

// write, with at most this many bytes a call when set: a short write.
size_t writeLimit;
// Counts each call of write that comes through the replacement below, whoever makes it, so a test
// zeroes it right before the transfer that it measures.
size_t writeCalls;
// fdatasync's calls: how many lock calls had been made at each.
std::vector<size_t> syncsAtLockCall;
// When set, fdatasync fails with this error.
int syncError;
// Called with the file's path before each file_lock_write takes its lock.
void (*beforeLock)(const std::string &path);

// RTLD_NEXT looks for the name after this program in the search order, so a replacement defined
// here reaches the real function instead of calling itself. F has to be the exact pointer type of
// that function, since the cast checks nothing.
template <typename F>
F hostFunction(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Shared body of both lock replacements. The order matters: the file position is read before
// anything can move it, the hook runs while the lock is still free, and the probe for writers runs
// after the real call, so that it sees the call's effect.
int recordLock(bool lock, int fd, const char *name, bool fail)
{
    // readlink writes no terminating NUL. The zeroed buffer, with one byte held back from the
    // call, supplies it.
    char path[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), path, sizeof path - 1) == -1)
        path[0] = '\0';
    const off_t position = lseek(fd, 0, SEEK_CUR);
    // A process started by the hook may want this same lock. Calling the hook once the lock is
    // held would make that process wait for a caller that is itself waiting for the hook.
    if (lock && beforeLock)
        beforeLock(path);
    const int rc = fail ? -1 : hostFunction<int (*)(int)>(name)(fd);
    // Whether a write lock of another description would conflict now.
    bool writersKeptOut = false;
    // Opening the file again gives a second open file description. Locks never conflict with their
    // own description, so asking through fd could miss the lock that is being looked for.
    // Read-only is enough, because the lock is only asked about and not taken.
    const int probe = ::open(path, O_RDONLY);
    if (probe != -1) {
        // The zeroed start and length, counted from SEEK_SET, cover the whole file however long it
        // grows.
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        // F_OFD_GETLK overwrites l_type with F_UNLCK when the lock could be had, and otherwise
        // describes a lock in the way. As the question is about a write lock, a shared lock of
        // someone else counts as a conflict too.
        writersKeptOut = fcntl(probe, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
        ::close(probe);
    }
    // The entry is added only after the real call. A flush made between lock and unlock therefore
    // sees a list of size 1, which is the number that syncsAtLockCall is checked against.
    lockCalls.push_back({lock, fd, position, path, writersKeptOut});
    return rc;
}

}  // namespace

// Replaces the host's function for the code under test. The caller's buffer is taken to hold 40
// bytes: the usual branch cuts the name at 39 characters and a NUL, the other branch uses all 40
// for letters.
extern "C" int get_platformid(char *name)
{
    if (platformNameUnterminated)
        memset(name, 'X', 40);
    else
        snprintf(name, 40, "%s", platformName.c_str());
    return 0;
}

extern "C" int get_platformid_ix(void)
{
    return platformIndex;
}

// The answer is handed on as it is set, -1 included, and the calls are counted so that a test can
// tell whether the question was asked at all.
extern "C" int HRX_IsIOXMPresent(void)
{
    ioxmCalls++;
    return ioxmPresent;
}

extern "C" int file_lock_write(int fd)
{
    return recordLock(true, fd, "file_lock_write", failLock);
}

extern "C" int file_unlock(int fd)
{
    return recordLock(false, fd, "file_unlock", failUnlock);
}

// A request above writeLimit is cut before it reaches the real write, whose smaller count goes
// back to the caller as it would for a genuine short write. A limit of 0 means no limit.
extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    writeCalls++;
    if (writeLimit && n > writeLimit)
        n = writeLimit;
    return hostFunction<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}

// The call is noted before it can fail, so a failed flush shows in syncsAtLockCall as well. With
// syncError set the real function is not called and nothing is flushed.
extern "C" int fdatasync(int fd)
{
    syncsAtLockCall.push_back(lockCalls.size());
    if (syncError) {
        errno = syncError;
        return -1;
    }
    return hostFunction<int (*)(int)>("fdatasync")(fd);
}

// Keeps only paths that start with the 16 characters of the marker prefix, as stat is also called
// for files that have nothing to do with the choice of the SDR file.
static void noteMarker(const char *path)
{
    if (strncmp(path, "/var/run/Tessor-", 16) == 0)
        markersLookedAt.push_back(path);
}

// Goes through fstatat, which is not replaced here, so the call can't come back to this function.
// Symbolic links are followed, as with a plain stat, because the flags are 0.
extern "C" int stat(const char *__restrict path, struct stat *__restrict st) noexcept
{
    noteMarker(path);
    return fstatat(AT_FDCWD, path, st, 0);
}

// The library is built with 64-bit file offsets: its stat is stat64.
extern "C" int stat64(const char *__restrict path, struct stat64 *__restrict st) noexcept
{
    noteMarker(path);
    return fstatat64(AT_FDCWD, path, st, 0);
}

namespace {

constexpr const char *kPmFile = "/conf/PMConfig.dat";
constexpr const char *kSelFile = "/conf/SEL.dat";
constexpr const char *kSdrFile = "/conf/P1-sdr.dat";

// The term i / 251 breaks the period of 256 that i * 7 alone would have. With seed 1, byte 0 is 1
// and byte 256 is 1792 + 1 + 1 = 1794, which is 2 as a byte, so data taken from an offset that is
// wrong by 256 does not compare equal.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = uint8_t(i * 7 + seed + i / 251);
    return b;
}

// A failed ASSERT returns from this helper only: the test that called it is marked as failed but
// goes on.
void writeFile(const char *path, const Bytes &content)
{
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The file's bytes; empty for a missing file too (see fileExists).
Bytes readFile(const char *path)
{
    Bytes b;
    if (FILE *f = fopen(path, "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            b.push_back(uint8_t(c));
        fclose(f);
    }
    return b;
}

bool fileExists(const char *path)
{
    return access(path, F_OK) == 0;
}

// Copies the bytes out of the shared image, so later changes to the image don't alter the result.
// The calling process must have attached the image, as GetNVRAddr gives null otherwise.
Bytes imageBytes(size_t offset, size_t size)
{
    const uint8_t *p = GetNVRAddr(int(offset));
    return Bytes(p, p + size);
}

// The first size bytes of a region loaded from file: the file's start,
// then zeros.
Bytes loaded(const Bytes &file, size_t size)
{
    Bytes b(size, 0);
    // A file of 100 bytes for a region of 12270 gives its 100 bytes and 12170 zeros; a file of
    // 13000 bytes is cut at 12270.
    std::copy(file.begin(), file.begin() + std::min(file.size(), size), b.begin());
    return b;
}

// The counted halfwords of the PM configuration image plus its stamped
// checksum: 0 for a well stamped image.
uint32_t stampedSum(const uint8_t *image)
{
    // Bytes 6 to 9 are the checksum, one 32-bit number with its most significant byte first. They
    // are also halfwords 3 and 4, which the loop skips so as not to count them twice. Halfwords
    // that add up to 10 with a checksum of 0xFFFFFFF6 wrap around to 0.
    uint32_t sum = uint32_t(image[6] << 24 | image[7] << 16 | image[8] << 8 | image[9]);
    for (size_t i = 0; i < NVR_PM_CONFIG_SIZE / 2; i++) {
        if (i != 3 && i != 4)
            sum += uint32_t(image[2 * i] << 8 | image[2 * i + 1]);
    }
    return sum;
}

void removeNvrSegment()
{
    // Size 0 without IPC_CREAT finds an existing segment of any size and never makes one. -1 means
    // that there is nothing to remove.
    int id = shmget(NVR_SHM_KEY, 0, 0);
    // Frees the key at once, while the memory itself lasts until the last process attached to it
    // has detached or ended.
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

// Puts the files, the segment and the switches of the replaced functions back to a known state
// before each test. The segment outlives the processes that used it, so it is removed before the
// test as well as after: a run that was broken off may have left one behind.
class Nvr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two markers are removed with the data files, since a marker left over would change
        // which SDR file is chosen for platform index 5.
        for (const char *path : {kPmFile, kSelFile, kSdrFile, "/var/run/Tessor-L", "/var/run/Tessor-M"})
            unlink(path);
        removeNvrSegment();
        platformName = "P1";
        platformNameUnterminated = false;
        platformIndex = 0;
        ioxmPresent = 0;
        ioxmCalls = 0;
        markersLookedAt.clear();
        failLock = failUnlock = false;
        lockCalls.clear();
        writeLimit = 0;
        writeCalls = 0;
        syncsAtLockCall.clear();
        syncError = 0;
        beforeLock = nullptr;
    }
    void TearDown() override { removeNvrSegment(); }
};

// ---- Transfers ----------------------------------------------------------------

using Transfers = Nvr;

constexpr const char *kTransferFile = "/conf/transfer.dat";
// Distinct from size 0, which stands for a file that exists and is empty.
constexpr int kNoFile = -1;

// One ReadWriteNVR call. The result is the number of bytes moved or -1, and sizeAfter is checked
// in both cases, since even a read that fails may have created the file.
struct TransferCase {
    const char *name;
    int fileSize;  // kNoFile: none
    uint8_t mode;
    uint16_t offset, length;
    int result;
    size_t sizeAfter;
};

// Reads stop at the end of the file: 100 bytes asked for at offset 50 of 120 give 70. Writes may
// pass it: 20 bytes at 110 leave 130, and 4 bytes at 1000 of an empty file leave 1004. A length of
// 0 and a read that finds no byte both give -1. Any mode other than NVR_WRITE is handled as a
// read.
const TransferCase kTransferCases[] = {
    {"read of a missing file creates it empty", kNoFile, NVR_READ, 0, 10, -1, 0},
    {"read of length 0", 120, NVR_READ, 0, 0, -1, 120},
    {"write of length 0", 120, NVR_WRITE, 10, 0, -1, 120},
    {"read at the end", 120, NVR_READ, 120, 10, -1, 120},
    {"read past the end", 120, NVR_READ, 500, 10, -1, 120},
    {"short read gives its count", 120, NVR_READ, 50, 100, 70, 120},
    {"whole read", 120, NVR_READ, 0, 120, 120, 120},
    {"write inside", 120, NVR_WRITE, 10, 20, 20, 120},
    {"write that extends", 120, NVR_WRITE, 110, 20, 20, 130},
    {"write past the end of an empty file", 0, NVR_WRITE, 1000, 4, 4, 1004},
    {"write to a missing file", kNoFile, NVR_WRITE, 3, 5, 5, 8},
    {"mode 0 reads", 120, 0, 5, 10, 10, 120},
    {"mode 3 reads", 120, 3, 5, 10, 10, 120},
    {"mode 255 reads", 120, 255, 5, 10, 10, 120},
};

using Transfer = hrxtest::CasesOf<Transfers, TransferCase>;
INSTANTIATE_TEST_SUITE_P(Transfers, Transfer, hrxtest::rows(kTransferCases), hrxtest::CaseName());

TEST_P(Transfer, ResultsAndFileContents)
{
    const TransferCase &c = row();
    const char *const kFile = kTransferFile;
    unlink(kFile);
    const Bytes before = c.fileSize == kNoFile ? Bytes{} : pattern(size_t(c.fileSize), 1);
    if (c.fileSize != kNoFile)
        writeFile(kFile, before);
    // A read buffer is 16 bytes longer than the length asked for and filled with a known value, so
    // that bytes stored past the end of the request show up below.
    Bytes buf = c.mode == NVR_WRITE ? pattern(c.length, 99) : Bytes(c.length + 16u, kUntouched);
    const Bytes bufBefore = buf;
    LogCapture log;
    // Counted before and after the call, so a descriptor left open on one of the early -1 results
    // is noticed.
    const int fds = hrxtest::openFdCount();

    EXPECT_EQ(ReadWriteNVR(kFile, buf.data(), c.offset, c.length, c.mode), c.result);

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(hrxtest::openFdCount(), fds);
    ASSERT_TRUE(fileExists(kFile));
    const Bytes after = readFile(kFile);
    ASSERT_EQ(after.size(), c.sizeAfter);
    // A result of -1 means that no byte moved, so the loops below then expect the file and the
    // buffer to be unchanged.
    const size_t moved = c.result > 0 ? size_t(c.result) : 0;
    if (c.mode == NVR_WRITE) {
        for (size_t i = 0; i < after.size(); i++) {
            const bool written = i >= c.offset && i < c.offset + moved;
            // Three sources for a file byte: the buffer inside the written range, the old content
            // elsewhere, and 0 in a gap. After 4 bytes at offset 1000 of an empty file, bytes 0 to
            // 999 must read as 0.
            const uint8_t expected = written ? buf[i - c.offset] : i < before.size() ? before[i] : 0;
            ASSERT_EQ(after[i], expected) << "file byte " << i;
        }
    } else {
        EXPECT_EQ(after, before);
        // Bytes after the count that was returned must still hold their fill value, both the part
        // of the request that the file could not serve and the 16 spare bytes.
        for (size_t i = 0; i < buf.size(); i++)
            ASSERT_EQ(buf[i], i < moved ? before[c.offset + i] : bufBefore[i]) << "buffer byte " << i;
    }
}

// The wrappers take int but pass on 16 bits: offset 65586 becomes 50 and length 131172 becomes
// 100, so the read gives the 70 bytes from 50 to the end of the file. The buffer is sized for the
// reduced length.
TEST_F(Transfers, WrappersTakeOffsetAndLengthModulo65536)
{
    constexpr const char *kFile = "/conf/wrapped.dat";
    writeFile(kFile, pattern(120, 1));
    // Not constants, so that the conversion happens at run time.
    int offset = 65536 + 50, length = 2 * 65536 + 100;

    Bytes buf(100, kUntouched);
    EXPECT_EQ(API_ReadNVR(kFile, offset, length, buf.data()), 70);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 70, pattern(120, 1).begin() + 50));

    Bytes data = {1, 2, 3, 4};
    offset = 65536 + 10;
    length = 65536 + 4;
    EXPECT_EQ(API_WriteNVR(kFile, offset, length, data.data()), 4);
    Bytes expected = pattern(120, 1);
    std::copy(data.begin(), data.end(), expected.begin() + 10);
    EXPECT_EQ(readFile(kFile), expected);
}

TEST_F(Transfers, CreatesDataFilesWithoutExecuteBits)
{
    // With a mask of 0 the file gets exactly the mode that the code asks for; a usual mask such as
    // 022 would hide some of the bits. The mask belongs to the whole process, so it is put back
    // right after the call.
    const mode_t saved = umask(0);
    uint8_t byte = 0;
    ReadWriteNVR("/conf/created.dat", &byte, 0, 1, NVR_WRITE);
    umask(saved);
    struct stat st;
    ASSERT_EQ(fstatat(AT_FDCWD, "/conf/created.dat", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// The recorded positions give the order away. The lock sees position 0, so the seek to 40 comes
// after it, and the unlock sees 40 + 30 = 70, so the transfer is complete before the lock is let
// go.
TEST_F(Transfers, LockIsHeldAroundTheSeekAndTheTransfer)
{
    writeFile("/conf/locked.dat", pattern(120, 1));
    Bytes buf(30);
    EXPECT_EQ(ReadWriteNVR("/conf/locked.dat", buf.data(), 40, 30, NVR_READ), 30);

    ASSERT_EQ(lockCalls.size(), 2u);
    EXPECT_TRUE(lockCalls[0].lock);
    EXPECT_EQ(lockCalls[0].position, 0);
    EXPECT_FALSE(lockCalls[1].lock);
    EXPECT_EQ(lockCalls[1].fd, lockCalls[0].fd);
    EXPECT_EQ(lockCalls[1].position, 70);
    EXPECT_EQ(fcntl(lockCalls[0].fd, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(Transfers, AShortWriteIsFollowedByTheRest)
{
    constexpr const char *kFile = "/conf/short.dat";
    const Bytes data = pattern(NVR_PM_CONFIG_SIZE, 9);
    writeLimit = 1000;
    writeCalls = 0;
    EXPECT_EQ(ReadWriteNVR(kFile, const_cast<uint8_t *>(data.data()), 0, uint16_t(data.size()), NVR_WRITE),
              int(data.size()));
    writeLimit = 0;
    // Rounded up: 12270 bytes at 1000 a call take 13 calls, twelve full ones and a last one of
    // 270. More calls would mean that bytes were written twice.
    EXPECT_EQ(writeCalls, (data.size() + 999) / 1000);
    EXPECT_EQ(readFile(kFile), data);
}

TEST_F(Transfers, AWriteIsOnTheStorageBeforeTheUnlock)
{
    writeFile("/conf/synced.dat", pattern(120, 1));
    Bytes buf = pattern(30, 2);
    EXPECT_EQ(ReadWriteNVR("/conf/synced.dat", buf.data(), 40, 30, NVR_WRITE), 30);
    // Between the lock (call 1) and the unlock (call 2).
    EXPECT_EQ(syncsAtLockCall, std::vector<size_t>{1});

    syncsAtLockCall.clear();
    EXPECT_EQ(ReadWriteNVR("/conf/synced.dat", buf.data(), 40, 30, NVR_READ), 30);
    EXPECT_TRUE(syncsAtLockCall.empty()) << "a read has nothing to flush";
}

// A file system that has nothing to flush (EINVAL: a pipe, a special
// file, some pseudo file systems) keeps what it was given, and the write
// is done; any other failure to flush makes the write a failure.
struct SyncCase {
    const char *name;
    // The errno value that the replaced fdatasync fails with.
    int error;
    int result;
};

const SyncCase kSyncCases[] = {
    {"nothing to flush", EINVAL, 30},
    {"flush failed", EIO, -1},
    {"no room to flush", ENOSPC, -1},
};

using SyncFailure = hrxtest::CasesOf<Transfers, SyncCase>;
INSTANTIATE_TEST_SUITE_P(Transfers, SyncFailure, hrxtest::rows(kSyncCases), hrxtest::CaseName());

TEST_P(SyncFailure, AWriteIsDoneOnlyWhenItsDataIsFlushed)
{
    writeFile("/conf/synced.dat", pattern(120, 1));
    Bytes buf = pattern(30, 2);
    syncError = row().error;
    LogCapture log;

    EXPECT_EQ(ReadWriteNVR("/conf/synced.dat", buf.data(), 40, 30, NVR_WRITE), row().result);

    syncError = 0;
    // A single attempt, whatever the error: a flush that fails is not repeated.
    EXPECT_EQ(syncsAtLockCall.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(lockCalls.size(), 2u);
    EXPECT_FALSE(lockCalls[1].lock) << "unlocked after the failed flush";
}

TEST_F(Transfers, LockKeepsWritersOut)
{
    writeFile("/conf/kept.dat", pattern(120, 1));
    Bytes buf(30);
    // Both modes are checked since a read needs the lock as well: a writer that got in during the
    // read could give it a mix of old and new bytes.
    for (uint8_t mode : {NVR_READ, NVR_WRITE}) {
        SCOPED_TRACE(int(mode));
        lockCalls.clear();
        EXPECT_EQ(ReadWriteNVR("/conf/kept.dat", buf.data(), 40, 30, mode), 30);
        ASSERT_EQ(lockCalls.size(), 2u);
        EXPECT_TRUE(lockCalls[0].writersKeptOut);
        // This entry was made inside the unlock call, with the descriptor still open, so it is the
        // unlock and not the later close that lets writers in.
        EXPECT_FALSE(lockCalls[1].writersKeptOut);
    }
}

// The calling process without the rights of root over files: it reads
// and writes only what the files' modes let it.
void dropFileCapabilities()
{
    // Version 3 of the interface describes 64 capabilities as two blocks of 32 bits, hence the
    // array of two, and pid 0 means the caller. All capabilities go, not just those over files,
    // and they can't be taken back, so this is called only in a child process.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    ASSERT_EQ(syscall(SYS_capset, &header, none), 0) << strerror(errno);
}

// /conf in a mount namespace of the calling process's own.
void privateConf()
{
    // Needs the right to administer mounts. Everything mounted afterwards is seen by this process
    // and its children only, and goes away with them.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    // A new namespace may still share mount events with the one it was copied from. Making the
    // whole tree private keeps the mounts that follow from showing up in the host's /conf.
    ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
}

// Only a mount point can be remounted, so /conf is first bound onto itself to become one. The
// second call then makes that one mount read-only and leaves the file system beneath it as it was.
void confReadOnly()
{
    privateConf();
    ASSERT_EQ(mount("/conf", "/conf", "none", MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("none", "/conf", "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
}

// A file that may be read but not written: reads open it read-only,
// under a lock that keeps writers out; writes fail as before.
constexpr const char *kReadOnlyFile = "/conf/read-only.dat";

// setUp runs in the child process, after the file has been written. confWritable tells whether
// /conf still takes new files, and so whether a read of a missing file could create it.
struct ReadOnlyCase {
    const char *name;
    void (*setUp)();
    bool confWritable;
};

const ReadOnlyCase kReadOnlyCases[] = {
    {"mode 0444",
     [] {
         // The mode alone would not stop a process with root's rights over files, so the
         // capabilities are dropped too.
         chmod(kReadOnlyFile, 0444);
         dropFileCapabilities();
     },
     true},
    {"/conf mounted read-only", confReadOnly, false},
};

using ReadOnly = hrxtest::CasesOf<Transfers, ReadOnlyCase>;
INSTANTIATE_TEST_SUITE_P(Transfers, ReadOnly, hrxtest::rows(kReadOnlyCases), hrxtest::CaseName());

TEST_P(ReadOnly, AFileThatCantBeWrittenCanStillBeRead)
{
    const ReadOnlyCase &c = row();
    const char *const kFile = kReadOnlyFile;
    const Bytes content = pattern(120, 4);
    writeFile(kFile, content);
    unlink("/conf/missing.dat");
    inFreshProcess([&] {
        c.setUp();
        // An ASSERT that fails inside setUp ends only the helper it stands in. Without this check
        // the test would go on with a file that can still be written.
        if (::testing::Test::HasFatalFailure())
            return;
        LogCapture log;
        Bytes buf(100, kUntouched);
        lockCalls.clear();
        EXPECT_EQ(ReadWriteNVR(kFile, buf.data(), 50, 100, NVR_READ), 70);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 70, content.begin() + 50));
        EXPECT_TRUE(log.lines().empty());
        ASSERT_EQ(lockCalls.size(), 2u);
        EXPECT_TRUE(lockCalls[0].writersKeptOut);
        EXPECT_EQ(API_ReadNVR(kFile, 0, 10, buf.data()), 10);

        const Bytes data = pattern(10, 77);
        EXPECT_EQ(API_WriteNVR(kFile, 0, 10, const_cast<uint8_t *>(data.data())), -1);
        // One line in all: the two reads before the write logged nothing, although the file could
        // not be opened for writing.
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{std::string("[NVRAccess:#]NVRAccess : Unable to open file  ") + kFile}));
        EXPECT_EQ(readFile(kFile), content);

        // A missing file is not created where it can't be written.
        if (!c.confWritable) {
            log.clear();
            EXPECT_EQ(ReadWriteNVR("/conf/missing.dat", buf.data(), 0, 10, NVR_READ), -1);
            EXPECT_EQ(log.texts(),
                      (std::vector<std::string>{"[NVRAccess:#]NVRAccess : Unable to open file  /conf/missing.dat"}));
            EXPECT_FALSE(fileExists("/conf/missing.dat"));
        }
    });
    // The child's chmod changed the file itself, unlike its mounts and its dropped capabilities,
    // which ended with it.
    chmod(kFile, 0644);
}

struct TransferFailureCase {
    const char *name;
    const char *file;
    bool failLock, failUnlock;
    int result;
    std::vector<std::string> logged;
};

// The texts are compared byte for byte, so the spelling "NVRAcces" and the trailing newlines are
// part of what is checked. A lock or unlock that fails is logged but does not change the result:
// all 8 bytes are still read.
const TransferFailureCase kTransferFailureCases[] = {
    {"file that can't be opened",
     "/conf/no-such-dir/x.dat",
     false,
     false,
     -1,
     {"[NVRAccess:#]NVRAccess : Unable to open file  /conf/no-such-dir/x.dat"}},
    {"lock fails: the transfer is made",
     "/conf/f.dat",
     true,
     false,
     8,
     {"[NVRAccess:#]NVRAcces : Error locking File\n"}},
    {"unlock fails: the result stands",
     "/conf/f.dat",
     false,
     true,
     8,
     {"[NVRAccess:#]NVRAccess : Error unlocking File\n"}},
    {"both fail",
     "/conf/f.dat",
     true,
     true,
     8,
     {"[NVRAccess:#]NVRAcces : Error locking File\n", "[NVRAccess:#]NVRAccess : Error unlocking File\n"}},
};

using TransferFailure = hrxtest::CasesOf<Transfers, TransferFailureCase>;
INSTANTIATE_TEST_SUITE_P(Transfers, TransferFailure, hrxtest::rows(kTransferFailureCases), hrxtest::CaseName());

TEST_P(TransferFailure, FailuresAreLoggedAsTheyStand)
{
    const TransferFailureCase &c = row();
    writeFile("/conf/f.dat", pattern(8, 3));
    failLock = c.failLock;
    failUnlock = c.failUnlock;
    lockCalls.clear();
    LogCapture log;
    const int fds = hrxtest::openFdCount();
    Bytes buf(8);

    EXPECT_EQ(ReadWriteNVR(c.file, buf.data(), 0, 8, NVR_READ), c.result);

    EXPECT_EQ(log.texts(), c.logged);
    for (const auto &line : log.lines())
        EXPECT_EQ(line.level, DBG_CMD_FAILURE);
    EXPECT_EQ(hrxtest::openFdCount(), fds);
    // A file that was not opened is never locked. Otherwise there are two calls even when the lock
    // failed, so the unlock is tried regardless.
    EXPECT_EQ(lockCalls.size(), c.result == -1 ? 0u : 2u);
    if (c.result > 0) {
        EXPECT_EQ(buf, pattern(8, 3));
    }
}

// ---- Checksums ----------------------------------------------------------------

using Checksums = Nvr;

// A block given to CalChksum and the checksum expected for it, which is both returned and stamped
// into the image.
struct StampCase {
    const char *name;
    Bytes block;
    uint32_t checksum;
};

// The checksum is the negated sum of the 16-bit halfwords, modulo 2 to the 32. Halfwords 1, 2, 3
// and 4 add up to 10, which gives 0xFFFFFFF6; with 5 and 6 the sum is 21 and gives 0xFFFFFFEB. In
// the case 0x1234 + 0xFFFF = 0x11233 the result is 0xFFFEEDCD, which shows both the byte order and
// the carry beyond 16 bits.
const StampCase kStampCases[] = {
    {"halfwords 3 and 4 left out",
     {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x04},
     0xFFFFFFF6},
    {"odd last byte left out",
     {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x04, 0x77},
     0xFFFFFFF6},
    {"3 halfwords after the checksum",
     {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06},
     0xFFFFFFEB},
    {"most significant byte first", {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0xFFFEEDCD},
    {"3 halfwords", {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, 0xFFFFFFFA},
    {"4 halfwords", {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xAA}, 0xFFFFFFFA},
    {"length 1", {0x55}, 0},
    {"length 0", {}, 0},
};

using Stamp = hrxtest::CasesOf<Checksums, StampCase>;
INSTANTIATE_TEST_SUITE_P(Checksums, Stamp, hrxtest::rows(kStampCases), hrxtest::CaseName());

TEST_P(Stamp, CalChksumStampsThePmConfigurationImage)
{
    const StampCase &c = row();
    inFreshProcess([&] {
        InitSharedMemNVR();
        uint8_t *image = API_GetPMConfig();
        ASSERT_NE(image, nullptr);
        // Marks the bytes around the checksum, so that the checks below can see that bytes 6 to 9
        // were stamped and that bytes 0 to 5 and 10 to 11 were not touched.
        memset(image, kUntouched, 12);
        Bytes block = c.block;

        // The block lies outside the image: CalChksum sums the block that it is given but stamps
        // the result into the attached image. A block of length 0 stamps a checksum of 0.
        EXPECT_EQ(uint32_t(CalChksum(block.data(), uint16_t(block.size()))), c.checksum);

        EXPECT_EQ(block, c.block) << "the block itself is not changed";
        const Bytes stamped = {uint8_t(c.checksum >> 24), uint8_t(c.checksum >> 16), uint8_t(c.checksum >> 8),
                               uint8_t(c.checksum)};
        EXPECT_EQ(imageBytes(6, 4), stamped);
        EXPECT_EQ(imageBytes(0, 6), Bytes(6, kUntouched));
        EXPECT_EQ(imageBytes(10, 2), Bytes(2, kUntouched));
    });
}

using OldChecksum = hrxtest::ValuesOf<Checksums, uint8_t>;
INSTANTIATE_TEST_SUITE_P(Checksums, OldChecksum, ::testing::Values(0x00, 0x5A, 0xFF), hrxtest::HexName());

TEST_P(OldChecksum, StampedImageSumsToZeroWhateverItsOldChecksum)
{
    const uint8_t old = GetParam();
    inFreshProcess([old] {
        InitSharedMemNVR();
        uint8_t *image = API_GetPMConfig();
        const Bytes content = pattern(NVR_PM_CONFIG_SIZE, 5);
        memcpy(image, content.data(), content.size());
        // Overwrites the checksum field only. CalChksum leaves these four bytes out of its sum, so
        // no value found there may influence the new checksum.
        memset(image + 6, old, 4);
        const int checksum = CalChksum(image, NVR_PM_CONFIG_SIZE);
        EXPECT_EQ(stampedSum(image), 0u);
        EXPECT_EQ(uint32_t(checksum), uint32_t(image[6] << 24 | image[7] << 16 | image[8] << 8 | image[9]));
    });
}

// Checking works on other units than stamping: VerifyChksum adds 32-bit words and skips none, and
// passes is 1 when the sum wraps around to 0.
struct VerifyCase {
    const char *name;
    Bytes block;
    int passes;
};

// 1 + 0xFFFFFFFF wraps to 0 and passes. With 7 bytes only the first word counts, the sum stays 1
// and the check fails. In the last case the four words add up to 0xFFFFFFFF, one short of
// wrapping, so it fails as well.
const VerifyCase kVerifyCases[] = {
    {"words that sum to 0", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
    {"trailing bytes left out", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF}, 0},
    {"length 0", {}, 1},
    {"most significant byte first", {0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, 1},
    {"no word is left out", {0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}, 0},
};

using Verify = hrxtest::CasesOf<Checksums, VerifyCase>;
INSTANTIATE_TEST_SUITE_P(Checksums, Verify, hrxtest::rows(kVerifyCases), hrxtest::CaseName());

TEST_P(Verify, VerifyChksumAddsMsbFirstWords)
{
    const VerifyCase &c = row();
    // Aligned for access by 32-bit words, and as long as the longest case. A longer case would
    // need a larger array, since the copy has no check of its own.
    alignas(4) uint8_t block[16];
    std::copy(c.block.begin(), c.block.end(), block);
    EXPECT_EQ(VerifyChksum(block, uint16_t(c.block.size())), c.passes);
}

// ---- SDR file selection ------------------------------------------------------

using SdrFileName = Nvr;

const std::string kMarkerL = "/var/run/Tessor-L", kMarkerM = "/var/run/Tessor-M";

// The host's answers for one call, and the file that must come out. The list of markers looked at
// is ordered and exact, so a needless look at a marker fails the case.
struct FileNameCase {
    const char *name;
    int index;
    int ioxm;
    bool markerL, markerM;
    const char *file;
    std::vector<std::string> markersLookedAt;
};

// Only index 5 has variants: -5 is no match, and neither is 261, which would be 5 if it were cut
// to a byte. IOXM goes first, with any nonzero answer counting as present, and then no marker is
// looked at. Marker L comes before M, M is tried only when L is missing, and without either the L
// file is chosen.
const FileNameCase kFileNameCases[] = {
    {"index 5, both markers", 5, 0, true, true, "/conf/P1-L-sdr.dat", {kMarkerL}},
    {"index 5, marker L", 5, 0, true, false, "/conf/P1-L-sdr.dat", {kMarkerL}},
    {"index 5, marker M", 5, 0, false, true, "/conf/P1-M-sdr.dat", {kMarkerL, kMarkerM}},
    {"index 5, no marker", 5, 0, false, false, "/conf/P1-L-sdr.dat", {kMarkerL, kMarkerM}},
    {"index 5 with IOXM", 5, 1, true, true, "/conf/P1M-IOXM-sdr.dat", {}},
    {"index 5, IOXM answer minus one", 5, -1, false, false, "/conf/P1M-IOXM-sdr.dat", {}},
    {"index 4", 4, 1, true, true, "/conf/P1-sdr.dat", {}},
    {"index 0", 0, 0, false, false, "/conf/P1-sdr.dat", {}},
    {"index minus 5", -5, 1, true, false, "/conf/P1-sdr.dat", {}},
    {"index 261", 261, 1, false, true, "/conf/P1-sdr.dat", {}},
};

using FileName = hrxtest::CasesOf<SdrFileName, FileNameCase>;
INSTANTIATE_TEST_SUITE_P(SdrFileName, FileName, hrxtest::rows(kFileNameCases), hrxtest::CaseName());

TEST_P(FileName, ByPlatformIndexAndVariant)
{
    const std::string &L = kMarkerL, &M = kMarkerM;
    const FileNameCase &c = row();
    unlink(L.c_str());
    unlink(M.c_str());
    // One marker is made empty and the other with a byte in it, as only the existence of the file
    // counts.
    if (c.markerL)
        writeFile(L.c_str(), {});
    if (c.markerM)
        writeFile(M.c_str(), {'x'});
    platformIndex = c.index;
    ioxmPresent = c.ioxm;
    ioxmCalls = 0;
    markersLookedAt.clear();
    LogCapture log;

    // Compares addresses: the function returns the shared buffer m_SDRFileName itself, so the next
    // call overwrites a name that was kept by pointer.
    EXPECT_EQ(GetSDRFileName(), m_SDRFileName);

    EXPECT_STREQ(m_SDRFileName, c.file);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, DBG_NOTICE);
    // Skips the 6 characters of "/conf/", as the log line names the file without its directory.
    EXPECT_EQ(log.lines()[0].text, std::string("Loaded ") + (c.file + 6));
    EXPECT_EQ(ioxmCalls, c.index == 5 ? 1 : 0);
    EXPECT_EQ(markersLookedAt, c.markersLookedAt);
}

// The longest result has 6 characters of "/conf/", 39 of the name and 14 of "M-IOXM-sdr.dat", 59
// together, so the buffer needs at least 60 bytes with the NUL.
TEST_F(SdrFileName, LongestPlatformNamesFit)
{
    const std::string longest(39, 'N');
    platformIndex = 5;
    ioxmPresent = 1;
    platformName = longest;
    LogCapture log;
    EXPECT_EQ(std::string(GetSDRFileName()), "/conf/" + longest + "M-IOXM-sdr.dat");
    EXPECT_EQ(strlen(m_SDRFileName), 59u);

    // A name that fills its 40 bytes without a NUL is cut at 39.
    platformNameUnterminated = true;
    EXPECT_EQ(std::string(GetSDRFileName()), "/conf/" + std::string(39, 'X') + "M-IOXM-sdr.dat");
}

// ---- The NVR image ------------------------------------------------------------

using Image = Nvr;

struct LoadCase {
    const char *name;
    int pmSize, sdrSize, selSize;
};

// The sizes fall below, on and above each region's size. A missing file has to give a region of
// zeros, just as the missing tail of a short one does.
const LoadCase kLoadCases[] = {
    {"all missing", kNoFile, kNoFile, kNoFile},
    {"short files", 100, 50, 100},
    {"exact sizes", int(NVR_PM_CONFIG_SIZE), int(NVR_SDR_SIZE), int(NVR_SEL_SIZE)},
    {"long files", 13000, 20000, 40000},
    {"only the SDR file", kNoFile, 20000, kNoFile},
};

using Load = hrxtest::CasesOf<Image, LoadCase>;
INSTANTIATE_TEST_SUITE_P(Image, Load, hrxtest::rows(kLoadCases), hrxtest::CaseName());

TEST_P(Load, InitNVRLoadsEachRegionFromTheStartOfItsFile)
{
    const LoadCase &c = row();
    const struct {
        const char *path;
        int size;
        size_t offset, regionSize;
    } files[] = {
        {kPmFile, c.pmSize, NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE},
        {kSdrFile, c.sdrSize, NVR_SDR_OFFSET, NVR_SDR_SIZE},
        {kSelFile, c.selSize, NVR_SEL_OFFSET, NVR_SEL_SIZE},
    };
    // Each file that exists gets its own seed, so a region loaded from another region's file does
    // not compare equal.
    uint8_t seed = 1;
    for (const auto &f : files) {
        unlink(f.path);
        if (f.size != kNoFile)
            writeFile(f.path, pattern(size_t(f.size), seed++));
    }
    inFreshProcess([&] {
        InitSharedMemNVR();
        // A new segment starts out as zeros, which would hide a load that forgets to clear the
        // rest of a region after a short file. Filled like this, each expected zero has to be
        // written by InitNVR.
        memset(GetNVRAddr(0), kUntouched, NVR_SHM_SIZE);
        lockCalls.clear();
        LogCapture log;

        EXPECT_EQ(InitNVR(), 0);

        EXPECT_EQ(log.texts(), (std::vector<std::string>{"Loaded P1-sdr.dat"}));
        std::vector<std::string> order;
        // Unlock calls are left out, so what remains is the order in which the files were loaded.
        for (const auto &call : lockCalls) {
            if (call.lock)
                order.push_back(call.path);
        }
        EXPECT_EQ(order, (std::vector<std::string>{kPmFile, kSdrFile, kSelFile}));
        for (const auto &f : files) {
            SCOPED_TRACE(f.path);
            // Holds for the missing files too: the load opens them for reading and creates them
            // empty.
            ASSERT_TRUE(fileExists(f.path));
            EXPECT_EQ(imageBytes(f.offset, f.regionSize), loaded(readFile(f.path), f.regionSize));
        }
    });
}

TEST_F(Image, ASecondProcessSeesTheImageAndItsChanges)
{
    writeFile(kPmFile, pattern(NVR_PM_CONFIG_SIZE, 1));
    writeFile(kSdrFile, pattern(NVR_SDR_SIZE, 2));
    writeFile(kSelFile, pattern(NVR_SEL_SIZE, 3));
    inFreshProcess([] {
        InitNVR();
        // Changes the image only, not the file. The second process must see this byte flipped,
        // which shows that attaching to an existing image does not load it from the files again.
        GetNVRAddr(NVR_SEL_OFFSET + 5)[0] ^= 0xFF;
    });
    inFreshProcess([] {
        EXPECT_EQ(InitSharedMemNVR(), 0);
        const int attachments = hrxtest::attachCount(NVR_SHM_KEY);
        EXPECT_EQ(InitSharedMemNVR(), 0);
        // A second call in the same process must find the image attached already, so the number of
        // attachments stays the same.
        EXPECT_EQ(hrxtest::attachCount(NVR_SHM_KEY), attachments) << "attached once per process";

        EXPECT_EQ(imageBytes(NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE), readFile(kPmFile));
        EXPECT_EQ(imageBytes(NVR_SDR_OFFSET, NVR_SDR_SIZE), readFile(kSdrFile));
        Bytes sel = readFile(kSelFile);
        sel[5] ^= 0xFF;
        EXPECT_EQ(imageBytes(NVR_SEL_OFFSET, NVR_SEL_SIZE), sel);
    });
}

struct FlushCase {
    const char *name;
    size_t offset;
    uint16_t length;
};

// Bytes 4 to 11 include the checksum at 6 to 9, so the file then receives the new checksum. For
// bytes 100 to 103 only the image gets it, and the file keeps the old one.
const FlushCase kFlushCases[] = {
    {"a range clear of the checksum", 100, 4},
    {"a range over the checksum", 4, 8},
    {"the whole image", 0, uint16_t(NVR_PM_CONFIG_SIZE)},
    {"the last byte", NVR_PM_CONFIG_SIZE - 1, 1},
};

using Flush = hrxtest::CasesOf<Image, FlushCase>;
INSTANTIATE_TEST_SUITE_P(Image, Flush, hrxtest::rows(kFlushCases), hrxtest::CaseName());

TEST_P(Flush, FlushWritesTheRangeAndStampsTheChecksumInTheImage)
{
    const FlushCase &c = row();
    // Longer than the image: its tail must stay as it is.
    const Bytes fileBefore = pattern(13000, 1);
    writeFile(kPmFile, fileBefore);
    inFreshProcess([&] {
        InitNVR();
        uint8_t *image = API_GetPMConfig();
        // The XOR changes each byte, so the image differs from what was loaded from the file and a
        // write outside the range can be noticed.
        for (size_t i = 0; i < NVR_PM_CONFIG_SIZE; i++)
            image[i] ^= 0x5A;
        LogCapture log;

        EXPECT_EQ(API_FlushPMConfig(image + c.offset, c.length), 0);

        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(stampedSum(image), 0u) << "the image carries its new checksum";
        const Bytes now = imageBytes(0, NVR_PM_CONFIG_SIZE);
        const Bytes file = readFile(kPmFile);
        ASSERT_EQ(file.size(), fileBefore.size());
        for (size_t i = 0; i < file.size(); i++) {
            const bool inRange = i >= c.offset && i < c.offset + c.length;
            // The image is read after the flush, so for a range over the checksum this also
            // demands that the checksum was stamped before the range was written.
            ASSERT_EQ(file[i], inRange ? now[i] : fileBefore[i]) << "file byte " << i;
        }
    });
}

// Another task writes the whole configuration back while InitNVR loads
// the image: before each file's load (each lock InitNVR takes), in a
// process of its own. What it writes must be the saved configuration,
// never zeros in its place.
void flushFromAnotherTask(const std::string &)
{
    hrxtest::Child other([] {
        // The child starts with the hook still set, and its own flush takes the lock too. Without
        // this line the flush would call the hook again and start one process after another.
        beforeLock = nullptr;
        return API_FlushPMConfig(API_GetPMConfig(), uint16_t(NVR_PM_CONFIG_SIZE));
    });
    EXPECT_TRUE(other.succeeded(20 * 1000)) << "the other task's flush failed";
}

TEST_F(Image, AFlushDuringInitNVRKeepsTheSavedConfiguration)
{
    writeFile(kPmFile, pattern(NVR_PM_CONFIG_SIZE, 4));
    writeFile(kSdrFile, pattern(NVR_SDR_SIZE, 5));
    // Shorter than the SEL region, so the load also has a tail to clear while the other task is at
    // work.
    writeFile(kSelFile, pattern(1000, 6));
    inFreshProcess([] {
        LogCapture log;
        // The saved configuration, with the checksum that a flush stamps.
        InitNVR();
        ASSERT_EQ(API_FlushPMConfig(API_GetPMConfig(), uint16_t(NVR_PM_CONFIG_SIZE)), 0);
        const Bytes saved = readFile(kPmFile);
        ASSERT_EQ(saved.size(), NVR_PM_CONFIG_SIZE);
        lockCalls.clear();
        // Set only after the saved state has been made and the records cleared, so the extra
        // flushes happen during the second InitNVR and not before it.
        beforeLock = flushFromAnotherTask;

        EXPECT_EQ(InitNVR(), 0);

        beforeLock = nullptr;
        size_t initLocks = 0;
        // Adds 1 for a lock and 0 for an unlock. Each lock counted is one run of the other task's
        // flush, so three or more show that all the loads were really interrupted.
        for (const auto &call : lockCalls)
            initLocks += call.lock;
        EXPECT_GE(initLocks, 3u) << "a flush before each of the three loads";
        EXPECT_EQ(readFile(kPmFile), saved) << "the other task's flush changed the saved configuration";
        EXPECT_EQ(imageBytes(NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE), saved);
        EXPECT_EQ(imageBytes(NVR_SDR_OFFSET, NVR_SDR_SIZE), readFile(kSdrFile));
        EXPECT_EQ(imageBytes(NVR_SEL_OFFSET, NVR_SEL_SIZE), loaded(readFile(kSelFile), NVR_SEL_SIZE));
    });
}

TEST_F(Image, InitNVRLoadsAConfigurationThatCantBeWritten)
{
    const Bytes content = pattern(NVR_PM_CONFIG_SIZE, 8);
    writeFile(kPmFile, content);
    chmod(kPmFile, 0444);
    inFreshProcess([&] {
        dropFileCapabilities();
        EXPECT_EQ(InitNVR(), 0);
        EXPECT_EQ(imageBytes(NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE), content);
    });
}

TEST_F(Image, FlushToAFileThatCantBeOpenedFails)
{
    inFreshProcess([] {
        InitNVR();
        // A directory under the file's name can't be opened for writing even with root's rights,
        // which a mode without write permission would not ensure.
        unlink(kPmFile);
        mkdir(kPmFile, 0755);
        LogCapture log;
        EXPECT_EQ(API_FlushPMConfig(API_GetPMConfig(), 10), -1);
        // Two levels report the failure: the transfer says that the file can't be opened, and the
        // flush counts the transfer's -1 as 0 bytes written.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "[NVRAccess:#]NVRAccess : Unable to open file  /conf/PMConfig.dat",
                                   "[API/MiscAPI:#]MiscAPI : Failed to flush PM config, 0 of 10 bytes written\n"}));
        for (const auto &line : log.lines())
            EXPECT_EQ(line.level, DBG_CMD_FAILURE);
        // The unlink in SetUp does not remove directories, so one left here would keep later tests
        // from writing the file.
        rmdir(kPmFile);
    });
}

// Storage that takes the first bytes of the image and refuses the rest.
// Each way of refusing sets itself up and gives the bytes that it keeps.
struct RefusingStorageCase {
    // The function is called in the child process and returns how many bytes of the image the
    // storage will keep, which may be 0.
    const char *name;
    size_t (*refuseAfterSome)();
};

// A full partition: a tmpfs of whole pages, all but the pages of the
// image that fit taken by a filler. On 4 KiB pages it keeps the first
// two pages of the image; on 16 KiB pages one page would hold all of it,
// so the partition has no room at all.
size_t fillPartition()
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounded down: with pages of 4096 bytes, 12270 / 4096 is 2. The partition then gets 3 pages,
    // the filler takes one of them, and 8192 bytes of the image find room.
    const size_t pagesThatFit = NVR_PM_CONFIG_SIZE / page;
    privateConf();
    const std::string size = "size=" + std::to_string((pagesThatFit + 1) * page);
    EXPECT_EQ(mount("tiny", "/conf", "tmpfs", 0, size.c_str()), 0) << strerror(errno);
    writeFile("/conf/filler", Bytes(page, 1));
    return pagesThatFit * page;
}

// A file size limit: byte-exact on any page size, so the write stops
// within a page.
size_t limitFileSize()
{
    const size_t limit = 5000;
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead and the code under test can report it.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{limit, limit};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0) << strerror(errno);
    return limit;
}

const RefusingStorageCase kRefusingStorageCases[] = {
    {"full partition", fillPartition},
    {"file size limit", limitFileSize},
};

using RefusingStorage = hrxtest::CasesOf<Image, RefusingStorageCase>;
INSTANTIATE_TEST_SUITE_P(Image, RefusingStorage, hrxtest::rows(kRefusingStorageCases), hrxtest::CaseName());

// The flush says how much was written, and a length 0 still asks for
// nothing.
TEST_P(RefusingStorage, FlushThatTheStorageCutsShortFails)
{
    const RefusingStorageCase &c = row();
    inFreshProcess([&] {
        InitNVR();
        uint8_t *image = API_GetPMConfig();
        memset(image, 0x5A, NVR_PM_CONFIG_SIZE);
        // InitNVR has created or opened the file before the storage gets tight. Removing it makes
        // the flush start from no file, so the size afterwards is just what was kept.
        unlink(kPmFile);
        const size_t kept = c.refuseAfterSome();
        // The setup functions report problems with EXPECT and still return a number, so the test
        // stops here instead of checking against storage that was never limited.
        ASSERT_FALSE(testing::Test::HasFailure());
        LogCapture log;

        EXPECT_EQ(API_FlushPMConfig(image, uint16_t(NVR_PM_CONFIG_SIZE)), -1);

        EXPECT_EQ(readFile(kPmFile).size(), kept);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"[API/MiscAPI:#]MiscAPI : Failed to flush PM config, " +
                                                         std::to_string(kept) + " of 12270 bytes written\n"}));
        // A transfer gives what was written; one that wrote nothing failed.
        EXPECT_EQ(ReadWriteNVR(kPmFile, image, 0, uint16_t(NVR_PM_CONFIG_SIZE), NVR_WRITE), kept > 0 ? int(kept) : -1);

        log.clear();
        EXPECT_EQ(API_FlushPMConfig(image + 100, 0), 0);
        EXPECT_TRUE(log.lines().empty());
    });
}

// A range given by its distance from the start of the image. The offset is signed, as some ranges
// begin before the image.
struct OutsideCase {
    const char *name;
    long offset;
    uint16_t length;
    int result;
};

// A range must lie wholly within the 12270 bytes. From 12266, 4 bytes end exactly at 12270 and are
// accepted, while 5 are refused. An empty range is accepted at 12270 but not at 12271, so the
// start is checked even when there is nothing to write.
const OutsideCase kOutsideCases[] = {
    {"past the end from the last byte", long(NVR_PM_CONFIG_SIZE) - 1, 65535, -1},
    {"one byte past the end", long(NVR_PM_CONFIG_SIZE) - 4, 5, -1},
    {"starting at the end", long(NVR_PM_CONFIG_SIZE), 1, -1},
    {"starting before the image", -1, 2, -1},
    {"far before the image", -100000, 10, -1},
    {"empty, outside", long(NVR_PM_CONFIG_SIZE) + 1, 0, -1},
    {"empty, at the end", long(NVR_PM_CONFIG_SIZE), 0, 0},
    {"up to the end", long(NVR_PM_CONFIG_SIZE) - 4, 4, 0},
};

using FlushOutside = hrxtest::CasesOf<Image, OutsideCase>;
INSTANTIATE_TEST_SUITE_P(Image, FlushOutside, hrxtest::rows(kOutsideCases), hrxtest::CaseName());

TEST_P(FlushOutside, FlushOfARangeOutsideTheImageWritesNothing)
{
    const OutsideCase &c = row();
    const Bytes fileBefore = pattern(NVR_PM_CONFIG_SIZE, 3);
    writeFile(kPmFile, fileBefore);
    inFreshProcess([&] {
        InitNVR();
        uint8_t *image = API_GetPMConfig();
        // Makes the image differ from the file, so that a flush made in spite of a bad range would
        // change the file and be seen.
        memset(image, 0x33, NVR_PM_CONFIG_SIZE);
        const Bytes imageBefore = imageBytes(0, NVR_SHM_SIZE);
        LogCapture log;

        // The address is worked out on integers, since moving a pointer outside its array is
        // undefined in C++ even if it is never read through.
        EXPECT_EQ(
            API_FlushPMConfig(reinterpret_cast<const uint8_t *>(uintptr_t(image) + uintptr_t(c.offset)), c.length),
            c.result);

        if (c.result == -1) {
            EXPECT_EQ(readFile(kPmFile), fileBefore);
            EXPECT_EQ(imageBytes(0, NVR_SHM_SIZE), imageBefore) << "not even the checksum is stamped";
            EXPECT_EQ(log.texts(),
                      (std::vector<std::string>{"[API/MiscAPI:#]MiscAPI : PM config range outside the image\n"}));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    });
}

TEST_F(Image, FailedAttachReadsAndWritesNothingAndIsTriedAgain)
{
    // A segment of the wrong size under the image's key can't be attached.
    const int wrongSize = shmget(NVR_SHM_KEY, 100, IPC_CREAT | 0600);
    // shmget refuses an existing key when more bytes are asked for than the segment has, so the
    // 100 bytes made here block the image until they are removed.
    ASSERT_NE(wrongSize, -1);
    inFreshProcess([wrongSize] {
        LogCapture log;
        // The result is 0 even though nothing could be attached, so a caller learns of the failure
        // from the log or from the null addresses, not from this value.
        EXPECT_EQ(InitNVR(), 0);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"[NVRAccess:#]error in shmget in CREATE macro with key 2\n",
                                                         "[NVRAccess:#]error in shmat in CREATE macro with key 2\n"}));
        for (const auto &line : log.lines())
            EXPECT_EQ(line.level, DBG_SYS_ERROR);
        EXPECT_EQ(GetNVRAddr(0), nullptr);
        EXPECT_EQ(GetNVRAddr(12270), nullptr);
        EXPECT_EQ(API_GetPMConfig(), nullptr);
        // A load would have created the missing file, so its absence shows that no load was even
        // started.
        EXPECT_FALSE(fileExists(kPmFile)) << "nothing loaded";

        const uint8_t block[12] = {0, 1, 0, 2, 0, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0, 4};
        // The checksum is still worked out and returned without an image to stamp it into: 1 + 2 +
        // 3 + 4 is 10, negated 0xFFFFFFF6.
        EXPECT_EQ(uint32_t(CalChksum(block, sizeof block)), 0xFFFFFFF6u);
        log.clear();
        // With no image attached, even a valid block counts as outside, and the flush is refused
        // before it touches the file.
        EXPECT_EQ(API_FlushPMConfig(block, sizeof block), -1);
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"[API/MiscAPI:#]MiscAPI : PM config range outside the image\n"}));
        EXPECT_FALSE(fileExists(kPmFile)) << "nothing flushed";

        // Removes the obstacle, after which the same process tries again. A failed attach is not
        // remembered, so this second attempt makes the segment and succeeds without a log line.
        shmctl(wrongSize, IPC_RMID, nullptr);
        log.clear();
        EXPECT_EQ(InitSharedMemNVR(), 0);
        EXPECT_NE(GetNVRAddr(0), nullptr);
        EXPECT_TRUE(log.lines().empty());
    });
}

// Runs in the test process itself, unlike the tests that attach. It holds only as long as no other
// test calls InitNVR or InitSharedMemNVR outside a child process.
TEST_F(Image, ProcessThatNeverAttachedGetsNull)
{
    EXPECT_EQ(API_GetPMConfig(), nullptr);
    EXPECT_EQ(GetNVRAddr(100), nullptr);
}

}  // namespace
