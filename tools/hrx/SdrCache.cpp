#include "SdrCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hrxipmi/bytes.h"
#include "hrxipmi/sdr.h"

namespace hrxtool {

namespace {

// The file: magic, format version, the information, the record count,
// the records (each whole, its header's length byte telling its size),
// and a checksum (FNV-1a) of all that comes before it.
constexpr char kMagic[8] = {'H', 'R', 'X', 'S', 'D', 'R', 'C', '1'};
constexpr uint8_t kFormat = 1;
// 8 + 1 + 14 + 2 = 25 bytes stand before the first record.
constexpr size_t kFixed = sizeof kMagic + 1 + 14 + 2;
// load refuses a larger file before it allocates a buffer for it.
constexpr size_t kFileMax = 1 << 20;

uint32_t fnv1a(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Neither another user nor a group or everyone may write it.
bool ownOnly(const struct stat &st)
{
    return st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Call it right after the failure, before another call can change errno.
std::string errnoText()
{
    return strerror(errno);
}

// Positions in the repository's information (its data bytes).
constexpr size_t kCount = 1, kAddTime = 5, kEraseTime = 9;

}  // namespace

bool SdrCache::current(const SdrSnapshot &s, const uint8_t *info)
{
    return memcmp(s.info + kCount, info + kCount, 2) == 0 && memcmp(s.info + kAddTime, info + kAddTime, 4) == 0 &&
           memcmp(s.info + kEraseTime, info + kEraseTime, 4) == 0 && s.info[0] == info[0] &&
           s.records.size() == hrxipmi::loadLe16(info + kCount);
}

bool SdrCache::load(SdrSnapshot &snapshot, std::string &why) const
{
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0) {
        why = errno == ENOENT ? "no cache yet" : dir_ + ": " + errnoText();
        return false;
    }
    const bool dirOk = fstat(dir, &st) == 0 && ownOnly(st);
    const int fd = dirOk ? openat(dir, "sdr.cache", O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    const int openErrno = errno;
    close(dir);
    if (!dirOk) {
        why = dir_ + " may be written by another user: not used";
        return false;
    }
    if (fd < 0) {
        why = openErrno == ENOENT ? "no cache yet" : path() + ": " + strerror(openErrno);
        return false;
    }
    std::vector<uint8_t> bytes;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownOnly(st) || st.st_size < off_t(kFixed + 4) ||
        st.st_size > off_t(kFileMax)) {
        close(fd);
        why = path() + " is not a cache file of this user's";
        return false;
    }
    bytes.resize(size_t(st.st_size));
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    const size_t body = bytes.size() - 4;
    const uint8_t *sum = bytes.data() + body;
    if (n != ssize_t(bytes.size()) || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        bytes[sizeof kMagic] != kFormat || fnv1a(bytes.data(), body) != hrxipmi::loadLe32(sum)) {
        why = path() + " fails its checks (magic, version or checksum)";
        return false;
    }
    SdrSnapshot s;
    memcpy(s.info, bytes.data() + sizeof kMagic + 1, sizeof s.info);
    const size_t count = hrxipmi::loadLe16(&bytes[kFixed - 2]);
    size_t at = kFixed;
    for (size_t i = 0; i < count; i++) {
        if (at + hrxipmi::kSdrHeaderSize > body || at + hrxipmi::sdrRecordSize(&bytes[at]) > body) {
            why = path() + " fails its checks (size)";
            return false;
        }
        const size_t size = hrxipmi::sdrRecordSize(&bytes[at]);
        s.records.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
        at += size;
    }
    if (at != body) {
        why = path() + " fails its checks (size)";
        return false;
    }
    snapshot = std::move(s);
    return true;
}

bool SdrCache::store(const SdrSnapshot &s, std::string &why) const
{
    if (s.records.size() > 0xFFFF) {
        why = "too many records to keep";
        return false;
    }
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        why = dir_ + ": " + errnoText();
        return false;
    }
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || !ownOnly(st)) {
        if (dir >= 0)
            close(dir);
        why = dir_ + " may be written by another user: not used";
        return false;
    }
    std::vector<uint8_t> bytes(kMagic, kMagic + sizeof kMagic);
    bytes.push_back(kFormat);
    bytes.insert(bytes.end(), s.info, s.info + sizeof s.info);
    bytes.push_back(uint8_t(s.records.size()));
    bytes.push_back(uint8_t(s.records.size() >> 8));
    for (const Record &r : s.records)
        bytes.insert(bytes.end(), r.begin(), r.end());
    const uint32_t sum = fnv1a(bytes.data(), bytes.size());
    for (int k = 0; k < 4; k++)
        bytes.push_back(uint8_t(sum >> (8 * k)));
    // A whole file or none: written aside, then renamed over the old one.
    char temporary[32];
    snprintf(temporary, sizeof temporary, "sdr.cache.%ld", long(getpid()));
    const int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        // A short write sets no errno of its own: what stopped it is the
        // file system's room.
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put >= 0 && size_t(put) < bytes.size())
            errno = ENOSPC;
        ok = put == ssize_t(bytes.size());
    }
    std::string cause = ok ? "" : errnoText();
    if (fd >= 0 && close(fd) != 0 && ok) {
        cause = errnoText();
        ok = false;
    }
    if (ok && renameat(dir, temporary, dir, "sdr.cache") != 0) {
        cause = errnoText();
        ok = false;
    }
    if (!ok) {
        why = path() + ": " + cause;
        unlinkat(dir, temporary, 0);
    }
    close(dir);
    return ok;
}

bool SdrCache::clear(std::string &why) const
{
    // A file that is already gone counts as cleared.
    if (unlink(path().c_str()) == 0 || errno == ENOENT)
        return true;
    why = path() + ": " + errnoText();
    return false;
}

}  // namespace hrxtool
