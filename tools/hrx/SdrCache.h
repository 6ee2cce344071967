// The SDR repository kept in a file of the tool's, as FreeIPMI keeps
// one: a walk of the whole repository becomes one Get SDR Repository
// Info when the repository has not changed since (same record count,
// last addition and last erase).
#ifndef HRXTOOL_SDRCACHE_H
#define HRXTOOL_SDRCACHE_H

#include <cstdint>
#include <string>
#include <vector>

namespace hrxtool {

using Record = std::vector<uint8_t>;

// What a cache file holds: the repository's information when it was
// written (Get SDR Repository Info's 14 data bytes) and its records.
struct SdrSnapshot {
    uint8_t info[14];
    std::vector<Record> records;
};

// Where the cache lives: HRX_CACHE_DIR, or the board's tmpfs directory;
// HRX_CACHE_DIR set empty, or --no-cache, turns it off.
class SdrCache {
public:
    explicit SdrCache(std::string dir) : dir_(std::move(dir)) {}
    bool enabled() const { return !dir_.empty(); }
    std::string path() const { return dir_ + "/sdr.cache"; }

    // The snapshot in the file; false when there is none, or it fails
    // its checks (size, magic, version, checksum), or the directory or
    // the file may be written by another user than this one.
    bool load(SdrSnapshot &snapshot, std::string &why) const;
    // Writes the snapshot (the directory is made, mode 0700, when
    // missing); false with why when it can't.
    bool store(const SdrSnapshot &snapshot, std::string &why) const;
    // Removes the file; false with why when it is there and stays.
    bool clear(std::string &why) const;

    // A snapshot is current when the repository has the same records:
    // count, last addition and last erase.
    static bool current(const SdrSnapshot &snapshot, const uint8_t *info);

private:
    std::string dir_;
};

}  // namespace hrxtool

#endif
