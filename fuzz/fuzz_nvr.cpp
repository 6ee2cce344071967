// The non-volatile store over files made up from the fuzzer's bytes:
// InitNVR loads files of any size (missing, empty, shorter or longer
// than their regions) into the image; ReadWriteNVR moves any range of
// any file; the checksums run over any block; API_FlushPMConfig writes
// any range of the image back. Each result is checked against what the
// files hold.
//
// On the platform with variants InitNVR loads the variant's SDR file;
// before the image is attached (a segment of the wrong size under its
// key) nothing is read or written.
//
// The file functions also meet what a misconfigured /conf holds in place
// of a file: symlinks (to files, to nothing, in a loop, to a directory),
// directories, files of modes 0444, 0200 and 0000 (the process runs
// without root's rights over files), a read-only mount, and a tiny
// tmpfs that is full or nearly so.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "HRXAPI.h"
#include "HandlerHost.h"
#include "hrxhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kSdrFile[] = "/conf/HRX-sdr.dat";  // the host layer's default platform

void writeFile(const char *path, const Bytes &content)
{
    unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HRX_FUZZ_CHECK(fd != -1);
    HRX_FUZZ_CHECK(content.empty() || write(fd, content.data(), content.size()) == ssize_t(content.size()));
    close(fd);
}

Bytes readFile(const char *path)
{
    Bytes out;
    const int fd = open(path, O_RDONLY);
    if (fd == -1)
        return out;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    close(fd);
    return out;
}

// A file's content: missing, or bytes of a length that may fall short of
// its region or run past it.
bool fuzzedFile(FuzzedDataProvider &in, const char *path, size_t region, Bytes &content)
{
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        unlink(path);
        content.clear();
        return false;
    }
    const size_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64)
                                           : in.ConsumeIntegralInRange<size_t>(region - 8, region + 8);
    content = in.ConsumeBytes<uint8_t>(length);
    content.resize(length, 0x3C);
    writeFile(path, content);
    return true;
}

void checkRegion(const uint8_t *image, size_t region, const Bytes &content)
{
    const size_t loaded = std::min(region, content.size());
    HRX_FUZZ_CHECK(std::equal(content.begin(), content.begin() + loaded, image));
    HRX_FUZZ_CHECK(std::all_of(image + loaded, image + region, [](uint8_t b) { return b == 0; }));
}

void initNvr(FuzzedDataProvider &in)
{
    Bytes pm, sdr, sel;
    fuzzedFile(in, NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE, pm);
    fuzzedFile(in, kSdrFile, NVR_SDR_SIZE, sdr);
    fuzzedFile(in, NVR_SEL_FILE, NVR_SEL_SIZE, sel);
    HRX_FUZZ_CHECK(InitNVR() == 0);
    const uint8_t *image = GetNVRAddr(0);
    HRX_FUZZ_CHECK(image != nullptr);
    checkRegion(image + NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE, pm);
    checkRegion(image + NVR_SDR_OFFSET, NVR_SDR_SIZE, sdr);
    checkRegion(image + NVR_SEL_OFFSET, NVR_SEL_SIZE, sel);
    // A missing file is created, empty.
    struct stat st;
    HRX_FUZZ_CHECK(stat(NVR_PM_CONFIG_FILE, &st) == 0 && stat(kSdrFile, &st) == 0 && stat(NVR_SEL_FILE, &st) == 0);
}

void readWrite(FuzzedDataProvider &in)
{
    const char *path = "/conf/fuzzed.dat";
    Bytes content;
    fuzzedFile(in, path, 128, content);
    const uint16_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 200)
                                             : in.ConsumeIntegral<uint16_t>();
    const uint16_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 200)
                                             : in.ConsumeIntegral<uint16_t>();
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    auto *buf = static_cast<uint8_t *>(malloc(length ? length : 1));
    const Bytes data = in.ConsumeBytes<uint8_t>(length);
    std::fill(buf, buf + length, 0x5A);
    std::copy(data.begin(), data.end(), buf);

    const int rc = ReadWriteNVR(path, buf, offset, length, mode);
    const Bytes after = readFile(path);
    if (mode == NVR_WRITE) {
        HRX_FUZZ_CHECK(rc == (length ? int(length) : -1));
        if (length) {
            HRX_FUZZ_CHECK(after.size() == std::max<size_t>(content.size(), size_t(offset) + length));
            HRX_FUZZ_CHECK(std::equal(buf, buf + length, after.begin() + offset));
        }
    } else {
        const size_t have = content.size() > offset ? std::min<size_t>(length, content.size() - offset) : 0;
        HRX_FUZZ_CHECK(rc == (have ? int(have) : -1));
        HRX_FUZZ_CHECK(have == 0 || std::equal(buf, buf + have, content.begin() + offset));
        HRX_FUZZ_CHECK(after == content);
    }
    free(buf);
}

uint32_t msbFirst(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

void checksums(FuzzedDataProvider &in)
{
    const uint16_t length = in.ConsumeIntegralInRange<uint16_t>(0, 300);
    Bytes block = in.ConsumeBytes<uint8_t>(length);
    block.resize(length, 0);
    auto *p = static_cast<uint8_t *>(malloc(length ? length : 1));
    std::copy(block.begin(), block.end(), p);

    uint32_t sum = 0;
    for (size_t i = 0; i < length / 2u; i++) {
        if (i != 3 && i != 4)
            sum += msbFirst(p + 2 * i, 2);
    }
    HRX_FUZZ_CHECK(uint32_t(CalChksum(p, length)) == 0 - sum);
    if (const uint8_t *image = GetNVRAddr(0))
        HRX_FUZZ_CHECK(msbFirst(image + NVR_CHECKSUM_OFFSET, 4) == 0 - sum);

    uint32_t words = 0;
    for (size_t i = 0; i < length / 4u; i++)
        words += msbFirst(p + 4 * i, 4);
    HRX_FUZZ_CHECK(VerifyChksum(p, length) == (words == 0));
    HRX_FUZZ_CHECK(std::equal(block.begin(), block.end(), p));
    free(p);
}

void flushPmConfig(FuzzedDataProvider &in)
{
    InitSharedMemNVR();
    uint8_t *image = API_GetPMConfig();
    HRX_FUZZ_CHECK(image != nullptr);
    const uint16_t offset = in.ConsumeIntegralInRange<uint16_t>(0, NVR_PM_CONFIG_SIZE);
    const uint16_t length = in.ConsumeIntegralInRange<uint16_t>(0, NVR_PM_CONFIG_SIZE - offset);
    const Bytes data = in.ConsumeBytes<uint8_t>(length);
    std::copy(data.begin(), data.end(), image + offset);
    const Bytes before = readFile(NVR_PM_CONFIG_FILE);

    HRX_FUZZ_CHECK(API_FlushPMConfig(image + offset, length) == 0);

    const Bytes after = readFile(NVR_PM_CONFIG_FILE);
    if (length) {
        HRX_FUZZ_CHECK(after.size() == std::max<size_t>(before.size(), size_t(offset) + length));
        HRX_FUZZ_CHECK(std::equal(image + offset, image + offset + length, after.begin() + offset));
    } else {
        HRX_FUZZ_CHECK(after == before);
    }
}

// ---- The platform with variants, and an image that can't be attached --------

// The library's debug lines since the count was cleared.
size_t debugLines;

void countLine(int, const char *, void *)
{
    debugLines++;
}

// On the platform with index 5 the SDR file is chosen by the IOXM and the
// variant markers; InitNVR loads the one chosen, whatever other variants'
// files lie beside it.
void variantPlatform(FuzzedDataProvider &in)
{
    static const char *const kVariants[] = {"/conf/HRXM-IOXM-sdr.dat", "/conf/HRX-L-sdr.dat", "/conf/HRX-M-sdr.dat"};
    const bool ioxm = in.ConsumeBool(), markL = in.ConsumeBool(), markM = in.ConsumeBool();
    setenv("HRX_PLATFORM_INDEX", in.ConsumeBool() ? "5" : "0x5", 1);
    setenv("HRX_IOXM_PRESENT", ioxm ? "1" : "0", 1);
    for (const auto &[marker, present] :
         {std::pair{"/var/run/Tessor-L", markL}, std::pair{"/var/run/Tessor-M", markM}}) {
        if (present)
            writeFile(marker, Bytes());
        else
            unlink(marker);
    }
    Bytes contents[3];
    for (size_t v = 0; v < 3; v++)
        fuzzedFile(in, kVariants[v], NVR_SDR_SIZE, contents[v]);
    const size_t chosen = ioxm ? 0 : markL ? 1 : markM ? 2 : 1;

    HRX_FUZZ_CHECK(InitNVR() == 0);

    unsetenv("HRX_PLATFORM_INDEX");
    unsetenv("HRX_IOXM_PRESENT");
    HRX_FUZZ_CHECK(strcmp(m_SDRFileName, kVariants[chosen]) == 0);
    const uint8_t *image = GetNVRAddr(0);
    HRX_FUZZ_CHECK(image != nullptr);
    checkRegion(image + NVR_SDR_OFFSET, NVR_SDR_SIZE, contents[chosen]);
    for (size_t v = 0; v < 3; v++)
        unlink(kVariants[v]);
}

// A segment of the wrong size under the image's key. Before this process
// has attached the image (a fuzzing run's first inputs), every function
// fails without reading or writing anything, and the attach is tried
// again once the segment is right; after, the process keeps its
// attachment whatever the key names.
void wrongSegment(FuzzedDataProvider &in)
{
    const bool attached = GetNVRAddr(0) != nullptr;
    const int old = shmget(NVR_SHM_KEY, 0, 0);
    if (old != -1 && !attached)
        shmctl(old, IPC_RMID, nullptr);
    const int wrong = attached ? -1
                               : shmget(NVR_SHM_KEY, in.ConsumeIntegralInRange<size_t>(1, NVR_SHM_SIZE - 1),
                                        IPC_CREAT | IPC_EXCL | 0600);
    HRX_FUZZ_CHECK(attached || wrong != -1);
    Bytes pm;
    fuzzedFile(in, NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE, pm);
    const bool existed = access(NVR_PM_CONFIG_FILE, F_OK) == 0;
    debugLines = 0;

    HRX_FUZZ_CHECK(InitSharedMemNVR() == 0);
    HRX_FUZZ_CHECK((GetNVRAddr(0) != nullptr) == attached);
    HRX_FUZZ_CHECK(InitNVR() == 0);
    uint8_t *image = API_GetPMConfig();
    HRX_FUZZ_CHECK((image != nullptr) == attached);
    if (image)
        checkRegion(image, NVR_PM_CONFIG_SIZE, pm);
    const int flushed = API_FlushPMConfig(image ? image : reinterpret_cast<uint8_t *>(16), 4);

    if (attached) {
        HRX_FUZZ_CHECK(flushed == 0);
        return;
    }
    HRX_FUZZ_CHECK(flushed == -1);
    HRX_FUZZ_CHECK(debugLines > 0);
    // Nothing loaded, nothing created, nothing written.
    HRX_FUZZ_CHECK((access(NVR_PM_CONFIG_FILE, F_OK) == 0) == existed);
    HRX_FUZZ_CHECK(readFile(NVR_PM_CONFIG_FILE) == pm);
    shmctl(wrong, IPC_RMID, nullptr);
}

// ---- What /conf holds in place of a file -------------------------------------

constexpr char kTinyDir[] = "/conf/tiny";          // a 16 KiB tmpfs
constexpr char kReadOnlyDir[] = "/conf/ro";        // mounted read-only
constexpr char kReadOnlyFile[] = "/conf/ro/file";  // kReadOnlyContent
constexpr size_t kTinySize = 16384;
const Bytes kReadOnlyContent(300, 0x6B);
bool mountsReady;

void removeAnything(const char *path)
{
    if (unlink(path) == -1 && errno == EISDIR)
        rmdir(path);
    rmdir(path);
}

// What lies at the path after the set-up, as the file functions should
// find it through any symlinks.
struct Target {
    bool exists = false;     // a regular file
    bool creatable = false;  // missing, in a directory that can be written
    bool readable = false, writable = false;
    bool tiny = false;           // on the tiny tmpfs: writes may stop short
    const char *file = nullptr;  // the regular file itself, when there is one
    Bytes content;
};

// Puts something at path: the target that the file functions meet.
Target placeObject(FuzzedDataProvider &in, const char *path)
{
    static const char kLinked[] = "/conf/linked.dat", kTinyFile[] = "/conf/tiny/file",
                      kThroughLink[] = "/conf/through-link.dat", kLoop[] = "/conf/loop.dat";
    for (const char *p : {path, kLinked, kTinyFile, kThroughLink, kLoop, "/conf/tiny/filler"})
        removeAnything(p);
    Target t;
    auto regular = [&](const char *file, bool tiny) {
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 400);
        t.content = in.ConsumeBytes<uint8_t>(length);
        t.content.resize(length, 0x3C);
        if (tiny) {
            // Fill the partition up to a point of the fuzzer's choosing.
            const size_t filler = in.ConsumeIntegralInRange<size_t>(0, kTinySize);
            const int fd = open("/conf/tiny/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const Bytes zeros(filler, 0);
            if (fd != -1) {
                (void)!write(fd, zeros.data(), zeros.size());
                close(fd);
            }
        }
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        HRX_FUZZ_CHECK(fd != -1);
        const ssize_t n = t.content.empty() ? 0 : write(fd, t.content.data(), t.content.size());
        t.content.resize(n > 0 ? size_t(n) : 0);  // what the tiny partition took
        close(fd);
        static const mode_t kModes[] = {0644, 0444, 0200, 0000};
        const mode_t mode = in.PickValueInArray(kModes);
        HRX_FUZZ_CHECK(chmod(file, mode) == 0);
        t.exists = true;
        // Writes open the file read-write: they need both.
        t.readable = mode & 0400;
        t.writable = (mode & 0600) == 0600;
        t.tiny = tiny;
        t.file = file;
    };
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: regular(path, false); break;
    case 1:
        regular(kLinked, false);
        HRX_FUZZ_CHECK(symlink(kLinked, path) == 0);
        break;
    case 2:  // a link to a file that isn't there: created through it
        HRX_FUZZ_CHECK(symlink(kThroughLink, path) == 0);
        t.creatable = true;
        t.file = kThroughLink;
        break;
    case 3: HRX_FUZZ_CHECK(symlink("/conf/no-such-dir/x", path) == 0); break;
    case 4: HRX_FUZZ_CHECK(symlink(kLoop, path) == 0 && symlink(path, kLoop) == 0); break;
    case 5: HRX_FUZZ_CHECK(mkdir(path, 0755) == 0); break;
    case 6: HRX_FUZZ_CHECK(symlink(kReadOnlyDir, path) == 0); break;
    case 7:
        HRX_FUZZ_CHECK(symlink(kReadOnlyFile, path) == 0);
        t.exists = t.readable = true;
        t.content = kReadOnlyContent;
        t.file = kReadOnlyFile;
        break;
    case 8: HRX_FUZZ_CHECK(symlink("/conf/ro/missing", path) == 0); break;
    default:
        regular(kTinyFile, true);
        HRX_FUZZ_CHECK(symlink(kTinyFile, path) == 0);
        break;
    }
    if (!t.exists && !t.creatable)
        t.file = nullptr;
    return t;
}

int openDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 256; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// A transfer of any range through whatever lies at the path.
void transferThroughObject(FuzzedDataProvider &in)
{
    const char *path = "/conf/object.dat";
    const Target t = placeObject(in, path);
    const uint16_t offset = in.ConsumeIntegralInRange<uint16_t>(0, 600);
    const uint16_t length = in.ConsumeIntegralInRange<uint16_t>(0, 600);
    const int how = in.ConsumeIntegralInRange<int>(0, 2);
    const bool writing = how == 0 ? in.ConsumeBool() : how == 2;
    auto *buf = static_cast<uint8_t *>(malloc(length ? length : 1));
    const Bytes data = in.ConsumeBytes<uint8_t>(length);
    std::fill(buf, buf + length, 0x5A);
    std::copy(data.begin(), data.end(), buf);
    const Bytes bufBefore(buf, buf + length);
    const int fds = openDescriptors();

    int rc;
    if (how == 0)
        rc = ReadWriteNVR(path, buf, offset, length, writing ? NVR_WRITE : NVR_READ);
    else if (how == 1)
        rc = API_ReadNVR(path, offset, length, buf);
    else
        rc = API_WriteNVR(path, offset, length, buf);

    HRX_FUZZ_CHECK(openDescriptors() == fds);
    HRX_FUZZ_CHECK(rc == -1 || (rc > 0 && rc <= length));
    // Read the outcome back with root's rights given up: a file the
    // process may not read is compared through its known content only.
    const Bytes after = t.file && (t.readable || t.creatable) ? readFile(t.file) : t.content;
    if (writing) {
        const bool canWrite = (t.exists && t.writable) || t.creatable;
        if (!canWrite || length == 0)
            HRX_FUZZ_CHECK(rc == -1);
        else if (!t.tiny)
            HRX_FUZZ_CHECK(rc == length);
        if (t.creatable)
            HRX_FUZZ_CHECK(access(t.file, F_OK) == 0);
        const size_t moved = rc > 0 ? size_t(rc) : 0;
        // The file holds what was reported written, and nothing else changed.
        if (t.file && (t.readable || t.creatable)) {
            HRX_FUZZ_CHECK(after.size() ==
                           (moved ? std::max(t.content.size(), size_t(offset) + moved) : t.content.size()));
            for (size_t i = 0; i < after.size(); i++) {
                const bool written = i >= offset && i < offset + moved;
                HRX_FUZZ_CHECK(after[i] == (written ? buf[i - offset] : i < t.content.size() ? t.content[i] : 0));
            }
        }
    } else {
        const size_t have = t.exists && t.readable && t.content.size() > offset
                                ? std::min<size_t>(length, t.content.size() - offset)
                                : 0;
        HRX_FUZZ_CHECK(rc == (have ? int(have) : -1));
        HRX_FUZZ_CHECK(have == 0 || std::equal(buf, buf + have, t.content.begin() + offset));
        HRX_FUZZ_CHECK(std::equal(buf + have, buf + length, bufBefore.begin() + have));
        HRX_FUZZ_CHECK(after == t.content);
        if (t.creatable)
            HRX_FUZZ_CHECK(access(t.file, F_OK) == 0);  // as a missing file is
    }
    free(buf);
    removeAnything(path);
}

// InitNVR and API_FlushPMConfig with the PM configuration file being
// whatever lies at its path.
void pmConfigThroughObject(FuzzedDataProvider &in)
{
    const Target t = placeObject(in, NVR_PM_CONFIG_FILE);
    if (in.ConsumeBool()) {
        HRX_FUZZ_CHECK(InitNVR() == 0);
        const uint8_t *image = GetNVRAddr(0);
        HRX_FUZZ_CHECK(image != nullptr);
        checkRegion(image, NVR_PM_CONFIG_SIZE, t.exists && t.readable ? t.content : Bytes());
    } else {
        InitSharedMemNVR();
        uint8_t *image = API_GetPMConfig();
        HRX_FUZZ_CHECK(image != nullptr);
        const long offset = in.ConsumeIntegralInRange<long>(-2, NVR_PM_CONFIG_SIZE + 2);
        const uint16_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 16)
                                                 : in.ConsumeIntegral<uint16_t>();
        const bool inside = offset >= 0 && size_t(offset) + length <= NVR_PM_CONFIG_SIZE;
        debugLines = 0;
        const int rc = API_FlushPMConfig(reinterpret_cast<uint8_t *>(uintptr_t(image) + uintptr_t(offset)), length);
        const bool canWrite = (t.exists && t.writable) || t.creatable;
        if (!inside)
            HRX_FUZZ_CHECK(rc == -1);
        else if (length == 0)
            HRX_FUZZ_CHECK(rc == 0 && debugLines == 0);
        else if (!canWrite)
            HRX_FUZZ_CHECK(rc == -1);
        else if (!t.tiny)
            HRX_FUZZ_CHECK(rc == 0);
        // A failure is always said, success never.
        HRX_FUZZ_CHECK((rc == -1) == (debugLines > 0));
        if (rc == 0 && length && t.file && (t.readable || t.creatable)) {
            const Bytes after = readFile(t.file);
            HRX_FUZZ_CHECK(after.size() >= size_t(offset) + length);
            HRX_FUZZ_CHECK(std::equal(image + offset, image + offset + length, after.begin() + offset));
        }
    }
    removeAnything(NVR_PM_CONFIG_FILE);
}

// The tiny and the read-only mount, then root's rights over files given
// up (so that file modes count), once per process.
void prepareMounts()
{
    if (mountsReady)
        return;
    mountsReady = true;
    mkdir(kTinyDir, 0755);
    mkdir(kReadOnlyDir, 0755);
    HRX_FUZZ_CHECK(mount("tiny", kTinyDir, "tmpfs", 0, "size=16k") == 0);
    HRX_FUZZ_CHECK(mount("ro", kReadOnlyDir, "tmpfs", 0, "size=64k") == 0);
    const int fd = open(kReadOnlyFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HRX_FUZZ_CHECK(fd != -1 &&
                   write(fd, kReadOnlyContent.data(), kReadOnlyContent.size()) == ssize_t(kReadOnlyContent.size()));
    close(fd);
    HRX_FUZZ_CHECK(mount("ro", kReadOnlyDir, "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    HRX_FUZZ_CHECK(syscall(SYS_capset, &header, none) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HRX_DEBUG", "off", 1);
    hrxhost_set_debug_sink(countLine, nullptr);
    // The fuzzer runs in a sandbox of its own: its mounts go with it.
    prepareMounts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // The first call is the one that an empty input picks, the first
    // input of every run: the image is not attached yet.
    static void (*const kCalls[])(FuzzedDataProvider &) = {
        wrongSegment,          initNvr,        readWrite, checksums, flushPmConfig, transferThroughObject,
        pmConfigThroughObject, variantPlatform};
    in.PickValueInArray(kCalls)(in);
    return 0;
}
