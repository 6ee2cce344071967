// The queues' framing: what PostMsg's writing half (postmsg.cpp) and
// GetMsg's reading half (getmsg.cpp) agree a record looks like in a pipe.
//
// A record travels as an 8-byte prefix (magic, byte count) and its first
// 44 + Length bytes, in the host's order. A larger record than one write
// keeps whole goes as pieces of at most PIPE_BUF bytes, each one write
// with a prefix saying where in its record it belongs; the reader puts
// them back together. Small records of other writers may come between
// the pieces, never inside one.
#ifndef HRXHOST_FRAMING_H
#define HRXHOST_FRAMING_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "hrxapi/core.h"

// Shared by the two halves of libhrxhost, exported by neither.
#pragma GCC visibility push(hidden)

namespace hrxhost {

// The source that the queues' log lines name, whichever half writes one.
constexpr char kSource[] = "host/queue";

constexpr uint32_t kMagic = 0x48525851;       // "HRXQ": a whole record
constexpr uint32_t kPieceMagic = 0x48525850;  // "HRXP": a piece of a larger one
constexpr uint32_t kRecordMax = sizeof(IpmiMsg);

struct Prefix {
    uint32_t magic;
    uint32_t bytes;  // record bytes that follow: 44 + Length
};
static_assert(sizeof(Prefix) == 8, "the prefix is two 32-bit words");
constexpr size_t kHead = sizeof(Prefix) + IPMI_MSG_HEADER_SIZE;  // what one read takes first
static_assert(kHead == 52, "prefix and header");

// A piece of a record larger than PIPE_BUF: record bytes [offset, offset
// + bytes) of a record of total bytes (44 + Length).
struct PiecePrefix {
    uint32_t magic;
    uint32_t bytes;
    uint32_t offset;
    uint32_t total;
};
static_assert(sizeof(PiecePrefix) == 16, "the piece prefix is four 32-bit words");
static_assert(offsetof(PiecePrefix, magic) == 0 && offsetof(PiecePrefix, bytes) == 4,
              "a piece prefix begins as a record's prefix does");
constexpr size_t kPieceMax = PIPE_BUF - sizeof(PiecePrefix);  // record bytes in one piece
// Every piece is at least a head long, so the reader's first read never
// takes bytes of what follows it.
constexpr size_t kPieceMin = kHead - sizeof(PiecePrefix);
constexpr size_t kWholeMax = PIPE_BUF - sizeof(Prefix);  // the largest record that goes whole
static_assert(kWholeMax / 2 >= kPieceMin, "a record cut into pieces has no piece shorter than a head");

}  // namespace hrxhost

#pragma GCC visibility pop

#endif
