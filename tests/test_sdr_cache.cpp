// The console tool's SDR cache: what it keeps comes back as it was; a
// file or directory that another user owns or that a group or everyone
// may write is never trusted, nor a file that fails its magic, version,
// size or checksum; a store that can't write says so; and a snapshot is
// current only while the repository's count, last addition and last
// erase are the same and it holds every record (a walk that stopped
// early is never used).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SdrCache.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hrxtool::SdrCache;
using hrxtool::SdrSnapshot;

// Get SDR Repository Info's data: version 0x51, 2 records, free space,
// last addition 0x11223344, last erase 0x55667788, operations.
const uint8_t kInfo[14] = {0x51, 2, 0, 0x00, 0x40, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x2F};

SdrSnapshot snapshot()
{
    SdrSnapshot s;
    memcpy(s.info, kInfo, sizeof s.info);
    s.records = {{0x01, 0x00, 0x51, 0x12, 0x03, 0xAA, 0xBB, 0xCC}, {0x02, 0x00, 0x51, 0x02, 0x00}};
    return s;
}

// The file as the cache writes it: magic, format, information, count
// (LS first), the records, FNV-1a of all before it (LS first).
Bytes fileOf(const Bytes &magic, uint8_t format, uint16_t count, const std::vector<Bytes> &records)
{
    Bytes f(magic);
    f.push_back(format);
    f.insert(f.end(), kInfo, kInfo + sizeof kInfo);
    f.push_back(uint8_t(count));
    f.push_back(uint8_t(count >> 8));
    for (const Bytes &r : records)
        f.insert(f.end(), r.begin(), r.end());
    uint32_t h = 2166136261u;
    for (const uint8_t b : f)
        h = (h ^ b) * 16777619u;
    for (int k = 0; k < 4; k++)
        f.push_back(uint8_t(h >> (8 * k)));
    return f;
}

const Bytes kMagic = {'H', 'R', 'X', 'S', 'D', 'R', 'C', '1'};

class Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        char top[] = "/tmp/hrx-sdr-cache.XXXXXX";
        ASSERT_NE(mkdtemp(top), nullptr);
        top_ = top;
        dir_ = top_ + "/cache";
    }
    void TearDown() override { removeAll(top_); }

    // What a directory holds (no shell: the MIPS tests run under qemu).
    static std::vector<std::string> entries(const std::string &dir)
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (const struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    static void removeAll(const std::string &path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            umount2(path.c_str(), MNT_DETACH);
            for (const std::string &name : entries(path))
                removeAll(path + "/" + name);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    void write(const Bytes &bytes, mode_t mode = 0600)
    {
        mkdir(dir_.c_str(), 0700);
        const std::string path = dir_ + "/sdr.cache";
        unlink(path.c_str());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        chmod(path.c_str(), mode);
    }
    // Loads, expecting a refusal whose reason holds why.
    void expectRefused(const std::string &why)
    {
        SdrSnapshot s = snapshot();
        s.records.push_back({9});
        std::string reason;
        EXPECT_FALSE(SdrCache(dir_).load(s, reason));
        EXPECT_NE(reason.find(why), std::string::npos) << reason;
        EXPECT_EQ(s.records.size(), 3u) << "the snapshot is left alone";
    }

    std::string top_, dir_;
};

TEST_F(Cache, KeepsTheSnapshotAsItWas)
{
    const SdrCache cache(dir_);
    std::string why;
    ASSERT_TRUE(cache.store(snapshot(), why)) << why;
    EXPECT_EQ(why, "") << "a reason without a failure";
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(cache.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Byte for byte the file that the format gives.
    std::ifstream in(cache.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, fileOf(kMagic, 1, 2, snapshot().records));
    SdrSnapshot loaded;
    ASSERT_TRUE(cache.load(loaded, why)) << why;
    EXPECT_EQ(memcmp(loaded.info, kInfo, sizeof kInfo), 0);
    EXPECT_EQ(loaded.records, snapshot().records);
    // Stored again, it replaces the old one whole, and leaves nothing aside.
    SdrSnapshot fewer = snapshot();
    fewer.records.pop_back();
    ASSERT_TRUE(cache.store(fewer, why)) << why;
    ASSERT_TRUE(cache.load(loaded, why)) << why;
    EXPECT_EQ(loaded.records, fewer.records);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"sdr.cache"});
    // An empty repository is a snapshot too.
    write(fileOf(kMagic, 1, 0, {}));
    ASSERT_TRUE(cache.load(loaded, why)) << why;
    EXPECT_TRUE(loaded.records.empty());
}

TEST_F(Cache, NothingThereIsNoCacheYet)
{
    expectRefused("no cache yet");
    mkdir(dir_.c_str(), 0700);
    expectRefused("no cache yet");
}

// A file that fails a check of its own.
TEST_F(Cache, AFileThatFailsItsChecksIsRefused)
{
    const std::vector<Bytes> records = snapshot().records;
    Bytes flipped = fileOf(kMagic, 1, 2, records);
    flipped[30] ^= 0x01;
    Bytes sumFlipped = fileOf(kMagic, 1, 2, records);
    sumFlipped.back() ^= 0x80;
    const struct {
        const char *name;
        Bytes file;
        const char *why;
    } cases[] = {
        {"wrong magic", fileOf({'H', 'R', 'X', 'S', 'D', 'R', 'C', '2'}, 1, 2, records), "magic, version or checksum"},
        {"wrong version", fileOf(kMagic, 2, 2, records), "magic, version or checksum"},
        {"a byte changed", flipped, "magic, version or checksum"},
        {"the checksum changed", sumFlipped, "magic, version or checksum"},
        {"fewer records than its count", fileOf(kMagic, 1, 3, records), "(size)"},
        {"more records than its count", fileOf(kMagic, 1, 1, records), "(size)"},
        {"a record past the end", fileOf(kMagic, 1, 2, {records[0], {0x02, 0x00, 0x51, 0x02, 0x09}}), "(size)"},
        {"a header past the end", fileOf(kMagic, 1, 2, {records[0], {0x02, 0x00, 0x51}}), "(size)"},
        {"shorter than its fixed part", Bytes(28, 0), "is not a cache file of this user's"},
        {"empty", Bytes(), "is not a cache file of this user's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        expectRefused(c.why);
    }
    // Its fixed part and checksum alone: just long enough.
    write(fileOf(kMagic, 1, 0, {}));
    SdrSnapshot s;
    std::string why;
    EXPECT_TRUE(SdrCache(dir_).load(s, why)) << why;
    // A megabyte is read (and fails its checksum here); beyond it, not.
    Bytes huge = fileOf(kMagic, 1, 0, {});
    huge.resize(1 << 20);
    write(huge);
    expectRefused("magic, version or checksum");
    huge.push_back(0);
    write(huge);
    expectRefused("is not a cache file of this user's");
}

TEST_F(Cache, AFileOrDirectoryOthersMayWriteIsNeverTrusted)
{
    const Bytes good = fileOf(kMagic, 1, 2, snapshot().records);
    for (const mode_t mode : {mode_t(0620), mode_t(0602), mode_t(0660)}) {
        SCOPED_TRACE(mode);
        write(good, mode);
        expectRefused("is not a cache file of this user's");
    }
    write(good);
    for (const mode_t mode : {mode_t(0770), mode_t(0707), mode_t(0720), mode_t(0702)}) {
        SCOPED_TRACE(mode);
        chmod(dir_.c_str(), mode);
        expectRefused("may be written by another user");
        std::string why;
        EXPECT_FALSE(SdrCache(dir_).store(snapshot(), why));
        EXPECT_NE(why.find("may be written by another user"), std::string::npos) << why;
    }
    chmod(dir_.c_str(), 0700);
    SdrSnapshot s;
    std::string why;
    EXPECT_TRUE(SdrCache(dir_).load(s, why)) << why;
}

TEST_F(Cache, AFileOrDirectoryOfAnotherUserIsNeverTrusted)
{
    write(fileOf(kMagic, 1, 2, snapshot().records));
    const std::string file = dir_ + "/sdr.cache";
    if (chown(file.c_str(), geteuid() + 1, getegid()) != 0)
        GTEST_SKIP() << "no other user to give the file to here: " << strerror(errno);
    expectRefused("is not a cache file of this user's");
    ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chown(dir_.c_str(), geteuid() + 1, getegid()), 0);
    expectRefused("may be written by another user");
    std::string why;
    EXPECT_FALSE(SdrCache(dir_).store(snapshot(), why));
    EXPECT_NE(why.find("may be written by another user"), std::string::npos) << why;
}

TEST_F(Cache, ALinkOrSomethingElseInItsPlaceIsRefused)
{
    write(fileOf(kMagic, 1, 2, snapshot().records));
    const std::string file = dir_ + "/sdr.cache";
    ASSERT_EQ(rename(file.c_str(), (top_ + "/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/elsewhere").c_str(), file.c_str()), 0);
    expectRefused(file);
    unlink(file.c_str());
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    expectRefused("is not a cache file of this user's");
    rmdir(file.c_str());
    // The directory a link to one.
    ASSERT_EQ(rename(dir_.c_str(), (top_ + "/real").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/real").c_str(), dir_.c_str()), 0);
    expectRefused(dir_);
}

TEST_F(Cache, AStoreThatCannotWriteSaysSo)
{
    std::string why;
    // Where the directory can't be made.
    EXPECT_FALSE(SdrCache(top_ + "/missing/cache").store(snapshot(), why));
    EXPECT_EQ(why, top_ + "/missing/cache: " + strerror(ENOENT));
    // A file where the directory should be.
    std::ofstream(dir_) << "x";
    why.clear();
    EXPECT_FALSE(SdrCache(dir_).store(snapshot(), why));
    EXPECT_FALSE(why.empty());
    unlink(dir_.c_str());
    // More records than the file can count.
    SdrSnapshot many = snapshot();
    many.records.assign(0x10000, {0x01, 0x00, 0x51, 0x12, 0x00});
    why.clear();
    EXPECT_FALSE(SdrCache(dir_).store(many, why));
    EXPECT_NE(why.find("too many records"), std::string::npos) << why;
    EXPECT_NE(access((dir_ + "/sdr.cache").c_str(), F_OK), 0);
    // 0xFFFF still count, both bytes of it.
    many.records.resize(0xFFFF);
    EXPECT_TRUE(SdrCache(dir_).store(many, why)) << why;
    SdrSnapshot loaded;
    ASSERT_TRUE(SdrCache(dir_).load(loaded, why)) << why;
    EXPECT_EQ(loaded.records.size(), 0xFFFFu);
}

// A file system that fills up: the store fails, naming the file and the
// want of room (a short write sets no errno of its own), and
// leaves neither a file cut short nor its temporary one behind; the old
// cache stays.
TEST_F(Cache, AStoreOnAFullFileSystemFailsAndLeavesTheOldFile)
{
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs of its own to fill here: " << strerror(errno);
    const SdrCache cache(dir_);
    std::string why;
    ASSERT_TRUE(cache.store(snapshot(), why)) << why;
    SdrSnapshot big = snapshot();
    big.records.assign(200, Bytes(5 + 250, 0x5A));
    for (Bytes &r : big.records)
        r[4] = 250;
    errno = EEXIST;  // what a call before left: not this one's cause
    EXPECT_FALSE(cache.store(big, why));
    EXPECT_EQ(why.rfind(cache.path() + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(strerror(ENOSPC)), std::string::npos) << why;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"sdr.cache"}) << "a temporary file left";
    SdrSnapshot loaded;
    ASSERT_TRUE(cache.load(loaded, why)) << why;
    EXPECT_EQ(loaded.records, snapshot().records);
    umount2(dir_.c_str(), MNT_DETACH);
}

TEST_F(Cache, ClearRemovesTheFileAndIsFineWithoutOne)
{
    const SdrCache cache(dir_);
    std::string why;
    EXPECT_TRUE(cache.clear(why)) << why;
    ASSERT_TRUE(cache.store(snapshot(), why)) << why;
    errno = EACCES;  // what a call before left: not this one's failure
    EXPECT_TRUE(cache.clear(why)) << why;
    EXPECT_NE(access(cache.path().c_str(), F_OK), 0);
    // One that stays is a failure that names it.
    ASSERT_EQ(mkdir(cache.path().c_str(), 0700), 0);
    EXPECT_FALSE(cache.clear(why));
    EXPECT_NE(why.find(cache.path()), std::string::npos) << why;
    EXPECT_FALSE(SdrCache("").enabled());
    EXPECT_TRUE(cache.enabled());
}

// Each byte of the information that tells a changed repository, and a
// snapshot with fewer records than the count (a walk that stopped early).
TEST(CacheCurrent, OnlyWhileTheRepositoryIsTheSameAndTheSnapshotWhole)
{
    const SdrSnapshot s = snapshot();
    EXPECT_TRUE(SdrCache::current(s, kInfo));
    // The free space and the operations may change without a record.
    for (const size_t same : {size_t(3), size_t(4), size_t(13)}) {
        uint8_t info[14];
        memcpy(info, kInfo, sizeof info);
        info[same] ^= 0x01;
        EXPECT_TRUE(SdrCache::current(s, info)) << "byte " << same;
    }
    for (size_t changed = 0; changed < 13; changed++) {
        if (changed == 3 || changed == 4)
            continue;
        uint8_t info[14];
        memcpy(info, kInfo, sizeof info);
        info[changed] ^= 0x01;
        EXPECT_FALSE(SdrCache::current(s, info)) << "byte " << changed;
    }
    SdrSnapshot stopped = s;
    stopped.records.pop_back();
    EXPECT_FALSE(SdrCache::current(stopped, kInfo));
    // The count is both bytes.
    SdrSnapshot many = s;
    many.records.resize(0x102, s.records[0]);
    uint8_t info[14];
    memcpy(info, kInfo, sizeof info);
    info[1] = 0x02;
    info[2] = 0x01;
    memcpy(many.info, info, sizeof info);
    EXPECT_TRUE(SdrCache::current(many, info));
    many.records.resize(0x02);
    EXPECT_FALSE(SdrCache::current(many, info));
}

}  // namespace
