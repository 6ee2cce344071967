// Lists the board's SEL entries: record ID and record type of each.
#include <cstdio>
#include <cstring>
#include <HRXAPI.h>

int main()
{
    SELRepositoryInfo info;
    if (API_GetSELRepositoryInfo(&info) != 0) {
        std::fprintf(stderr, "sel_walk: the BMC gave no SEL information\n");
        return 1;
    }
    const unsigned count = info.RecordCount[0] | info.RecordCount[1] << 8;
    std::printf("%u entries\n", count);

    // A failed read leaves the record as it was: cleared, its type 0
    // (no SEL record type) tells it from an entry.
    SELRecord record;
    uint16_t next = 0x0000;  // the first entry
    for (unsigned seen = 0; seen < count && next != 0xFFFF; seen++) {
        std::memset(&record, 0, sizeof record);
        next = seen == 0 ? API_GetFirstSEL(&record) : API_GetNextSEL(next, &record);
        if (record.RecordType == 0) {
            std::fprintf(stderr, "sel_walk: entry %u could not be read\n", seen + 1);
            return 1;
        }
        std::printf("entry 0x%04x: type 0x%02x\n", record.RecordID[0] | record.RecordID[1] << 8,
                    record.RecordType);
    }
    return 0;
}
