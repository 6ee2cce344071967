// The bridge against an engine with the simulator's limits: replies of
// at most 36 bytes, stray bytes after every SDR, reservations that a
// newer one cancels; and serving a queue relay's link beside peers that
// stay silent or stop half way.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Bridge.h"
#include "RelayLink.h"

namespace {

using hrxboard::Bytes;

// Storage network function. The tests send it as kStorage << 2, that is 0x28, which leaves the low
// two bits, the LUN, at 0.
constexpr uint8_t kStorage = 0x0A;

// Stands in for an IPMI engine and keeps its state in public fields, so a test can set up records,
// read the area back and count what was asked. Both read paths stop at a 36 byte reply: 3 + 33 for
// an SDR, 2 + 34 for FRU data. A larger count is refused with a completion code and not shortened,
// so a caller has to split the read itself.
class LimitedEngine : public hrxboard::Engine {
public:
    // The map's order by ID matters: the first entry answers a request for ID 0, and the following
    // one supplies the next ID.
    std::map<uint16_t, Bytes> sdrs;  // by record ID, header included
    Bytes fru = Bytes(256);
    uint16_t reservation = 1;
    // Negative means that no one interferes.
    int cancelAfter = -1;  // Get SDR requests until another party reserves
    // Every request in order of arrival, refused ones too, as it is recorded before anything is
    // checked.
    std::vector<std::pair<uint8_t, Bytes>> requests;

    Bytes exchange(uint8_t netFn, uint8_t, uint8_t cmd, const Bytes &rq) override
    {
        requests.push_back({cmd, rq});
        if (netFn != kStorage)
            return {0xC1};
        if (cmd == 0x23)
            return getSdr(rq);
        if (cmd == 0x11) {
            // The offset is little endian after the device ID in rq[0], which is not looked at.
            const unsigned at = rq[1] | rq[2] << 8, n = rq[3];
            if (n > 34)
                return {0xC8};
            // The count is what is left of the area: with 256 bytes, 34 asked at 0xF0 give 16. The
            // inner min keeps the subtraction from wrapping when the offset lies past the end.
            Bytes r = {0, uint8_t(std::min<size_t>(n, fru.size() - std::min<size_t>(at, fru.size())))};
            r.insert(r.end(), fru.begin() + at, fru.begin() + at + r[1]);
            return r;
        }
        if (cmd == 0x12) {
            const unsigned at = rq[1] | rq[2] << 8;
            // The three bytes in front of the data are the device ID and the offset; at most 32
            // bytes of data pass.
            if (rq.size() - 3 > 32)
                return {0xC7};
            std::copy(rq.begin() + 3, rq.end(), fru.begin() + at);
            return {0, uint8_t(rq.size() - 3)};
        }
        return {0xC1};
    }

private:
    Bytes getSdr(const Bytes &rq)
    {
        // Tested before the countdown, so that cancelAfter = 2 lets two requests through and the
        // third finds a new reservation. That third one also takes the counter to -1, and the
        // reservation then stays as it is.
        if (cancelAfter == 0)
            reservation++;
        if (cancelAfter >= 0)
            cancelAfter--;
        // Comes before the lookup, so a stale reservation gives 0xC5 whether or not the record
        // exists.
        if ((rq[0] | rq[1] << 8) != reservation)
            return {0xC5};
        uint16_t id = uint16_t(rq[2] | rq[3] << 8);
        if (id == 0)
            id = sdrs.begin()->first;
        auto it = sdrs.find(id);
        if (it == sdrs.end())
            return {0xCB};
        // A copy, so the stray bytes never get into the record that the tests compare with.
        Bytes stored = it->second;
        stored.insert(stored.end(), {' ', 'e', 'n', 'd', 'l', 'a'});  // what the simulator keeps after a record
        const size_t offset = rq[4], count = rq[5];
        if (count > 33)
            return {0xCA};
        auto next = std::next(it);
        const uint16_t nextId = next == sdrs.end() ? 0xFFFF : next->first;
        Bytes r = {0, uint8_t(nextId), uint8_t(nextId >> 8)};
        // The bound is the record with its stray bytes: reading 33 bytes at offset 0 of the 22
        // byte record returns 28. An offset past them returns the next ID alone.
        for (size_t i = offset; i < offset + count && i < stored.size(); i++)
            r.push_back(stored[i]);
        return r;
    }
};

// Builds a record whose length byte agrees with its size: 22 bytes give 17, 255 give 250. The body
// depends on both position and ID, so a piece that is misplaced or taken from another record shows
// up in a comparison. The size must be at least 5 for the header and at most 260 for the length
// byte.
Bytes record(uint16_t id, size_t size)
{
    Bytes r(size);
    r[0] = uint8_t(id);
    r[1] = uint8_t(id >> 8);
    r[2] = 0x51;
    r[3] = 0x01;
    r[4] = uint8_t(size - 5);
    for (size_t i = 5; i < size; i++)
        r[i] = uint8_t(i * 7 + id);
    return r;
}

// Calls the bridge in the test's own process, so the engine's fields can be changed before a call
// and inspected after it. The gap between IDs 2 and 7 shows that the next ID comes from the engine
// and is not counted up.
class Bridge : public ::testing::Test {
protected:
    LimitedEngine engine;
    void SetUp() override
    {
        engine.sdrs[1] = record(1, 22);
        engine.sdrs[2] = record(2, 64);
        engine.sdrs[7] = record(7, 255);
    }
    // The default reservation is the one the engine starts with; another value makes the request
    // stale.
    Bytes getSdr(uint16_t id, uint8_t offset, uint8_t count, uint16_t reservation = 1)
    {
        return hrxboard::carryOut(
            engine, kStorage << 2, 0x23,
            {uint8_t(reservation), uint8_t(reservation >> 8), uint8_t(id), uint8_t(id >> 8), offset, count});
    }
};

TEST_F(Bridge, WholeRecordComesBackWithoutTheStrayBytes)
{
    // ID 0 stands for the first record, so its reply must be that of record 1, with 2 as the next
    // ID.
    struct Case {
        uint16_t id;
        uint16_t next;
    } cases[] = {{1, 2}, {2, 7}, {7, 0xFFFF}, {0, 2}};
    for (const Case &c : cases) {
        const Bytes reply = getSdr(c.id, 0, 0xFF);
        const Bytes &stored = engine.sdrs[c.id ? c.id : 1];
        Bytes expected = {0, uint8_t(c.next), uint8_t(c.next >> 8)};
        expected.insert(expected.end(), stored.begin(), stored.end());
        EXPECT_EQ(reply, expected) << "record " << c.id;
    }
}

TEST_F(Bridge, LongPartialReadIsServedInPieces)
{
    const Bytes reply = getSdr(2, 10, 50);
    const Bytes &stored = engine.sdrs[2];
    // The next ID is 7 even though the read ends before the record does.
    Bytes expected = {0, 7, 0};
    expected.insert(expected.end(), stored.begin() + 10, stored.begin() + 60);
    EXPECT_EQ(reply, expected);
    // The header, then the body in the largest pieces that the engine serves.
    ASSERT_EQ(engine.requests.size(), 3u);
    EXPECT_EQ(engine.requests[1].second[5], 33);
    // The pieces cover bytes 5 to 59, 33 and then 22 of them. The body is thus read from its
    // start, and bytes 5 to 9, which were not asked for, are left out of the reply.
    EXPECT_EQ(engine.requests[2].second[5], 60 - 5 - 33);
}

TEST_F(Bridge, ShortReadGoesThroughUnchanged)
{
    // Completion code, next ID 2, then the five header bytes; 17 is the length after the header.
    EXPECT_EQ(getSdr(1, 0, 5), (Bytes{0, 2, 0, 1, 0, 0x51, 0x01, 17}));
    EXPECT_EQ(engine.requests.size(), 1u);
}

TEST_F(Bridge, CancelledReservationMidRecordReachesTheCaller)
{
    engine.cancelAfter = 2;  // the header and one piece, then another party reserves
    // The reply is the code alone: the pieces already read are not passed on.
    EXPECT_EQ(getSdr(7, 0, 0xFF), Bytes{0xC5});
}

TEST_F(Bridge, EngineErrorsReachTheCaller)
{
    EXPECT_EQ(getSdr(3, 0, 0xFF), Bytes{0xCB});
    EXPECT_EQ(getSdr(1, 0, 0xFF, 9), Bytes{0xC5});
}

TEST_F(Bridge, LongFruReadAndWriteGoInPieces)
{
    Bytes data(200);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i ^ 0x5A);
    Bytes write = {0, 0x10, 0x00};
    write.insert(write.end(), data.begin(), data.end());
    // The engine takes at most 32 bytes at a time, yet the caller gets one reply with the total.
    EXPECT_EQ(hrxboard::carryOut(engine, kStorage << 2, 0x12, write), (Bytes{0, 200}));
    EXPECT_EQ(Bytes(engine.fru.begin() + 0x10, engine.fru.begin() + 0x10 + 200), data);

    // Drops the writes, so that the count below is of reads only.
    engine.requests.clear();
    Bytes read = hrxboard::carryOut(engine, kStorage << 2, 0x11, {0, 0x10, 0x00, 200});
    Bytes expected = {0, 200};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(read, expected);
    // Reads in the largest pieces that the engine serves: 5 of 34, then 30.
    ASSERT_EQ(engine.requests.size(), 6u);
    for (size_t i = 0; i < engine.requests.size(); i++)
        EXPECT_EQ(engine.requests[i].second[3], i < 5 ? 34 : 30) << "piece " << i;
}

TEST_F(Bridge, FruReadPastTheAreaEndsWithWhatThereIs)
{
    Bytes read = hrxboard::carryOut(engine, kStorage << 2, 0x11, {0, 0xF0, 0x00, 100});
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read[0], 0);
    // The area ends at 0x100, so 16 of the 100 bytes exist from 0xF0 on; with code and count the
    // reply is 18 bytes.
    EXPECT_EQ(read[1], 16);
    EXPECT_EQ(read.size(), 18u);
}

TEST_F(Bridge, EngineSilenceIsATimeout)
{
    // An empty reply, without even a completion code, is how an engine's silence appears. It must
    // become a timeout both for a plain command and for a whole record read.
    class Silent : public hrxboard::Engine {
        Bytes exchange(uint8_t, uint8_t, uint8_t, const Bytes &) override { return {}; }
    } silent;
    EXPECT_EQ(hrxboard::carryOut(silent, 0x06 << 2, 0x01, {}), Bytes{hrxboard::kCcTimeout});
    EXPECT_EQ(hrxboard::carryOut(silent, kStorage << 2, 0x23, {1, 0, 0, 0, 0, 0xFF}), Bytes{hrxboard::kCcTimeout});
}

// A record as the board's tasks write it: MsgType and Length in their
// processor's order, which is the bridge's own or the other one.
uint32_t boardOrder(uint32_t v, bool swapped)
{
    // Swapping twice restores the value, so this serves both to write a field and to state what is
    // expected in it.
    return swapped ? __builtin_bswap32(v) : v;
}

TEST_F(Bridge, RecordsOfEitherByteOrderAreAnsweredInTheirOwn)
{
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "other byte order" : "own byte order");
        auto msg = std::make_unique<IpmiMsg>();
        msg->MsgType = boardOrder(1, swapped);
        strcpy(msg->ReplyQueue, "/var/HRXAPIQ");
        msg->NetFnLun = kStorage << 2;
        msg->Cmd = 0x11;
        msg->Reserved[0] = 0xA5;
        const uint8_t read[] = {0, 0x00, 0x01, 100};  // 100 bytes from offset 0x100: past the area
        memcpy(msg->Payload, read, sizeof read);
        msg->Length = boardOrder(sizeof read, swapped);
        // 0x140 bytes leave 0x40 from offset 0x100. The reply's Length is therefore 66: the code,
        // the count and 64 bytes.
        engine.fru.assign(0x140, 0x33);

        ASSERT_TRUE(hrxboard::answerRecord(engine, *msg, swapped));
        EXPECT_EQ(msg->MsgType, boardOrder(1, swapped));
        EXPECT_EQ(msg->Length, boardOrder(2 + 0x40, swapped));
        EXPECT_EQ(msg->Payload[0], 0);
        EXPECT_EQ(msg->Payload[1], 0x40);
        EXPECT_EQ(msg->Payload[2], 0x33);
        // The header goes back as it came, for the sender to tell its replies.
        EXPECT_EQ(msg->Cmd, 0x11);
        EXPECT_EQ(msg->Reserved[0], 0xA5);
        EXPECT_STREQ(msg->ReplyQueue, "/var/HRXAPIQ");
    }
}

TEST_F(Bridge, RecordThatIsNoRequestIsNotAnswered)
{
    for (bool swapped : {false, true}) {
        auto msg = std::make_unique<IpmiMsg>();
        msg->MsgType = boardOrder(4, swapped);
        msg->Length = boardOrder(1, swapped);
        EXPECT_FALSE(hrxboard::answerRecord(engine, *msg, swapped));
        // The other order read as this one: 0x01000000, no request either.
        msg->MsgType = boardOrder(1, !swapped);
        EXPECT_FALSE(hrxboard::answerRecord(engine, *msg, swapped));
        // The refusal happens before the engine is asked anything.
        EXPECT_TRUE(engine.requests.empty());
    }
}

TEST_F(Bridge, RequestLongerThanARecordIsCutToTheRecord)
{
    for (bool swapped : {false, true}) {
        auto msg = std::make_unique<IpmiMsg>();
        msg->MsgType = boardOrder(1, swapped);
        msg->NetFnLun = 0x06 << 2;
        msg->Cmd = 0x01;
        // A Length far beyond the payload, which must not be taken as the number of bytes to read.
        // The answer is a completion code alone, hence the Length of 1.
        msg->Length = boardOrder(0xFFFFFFF0u, swapped);
        ASSERT_TRUE(hrxboard::answerRecord(engine, *msg, swapped));
        EXPECT_EQ(msg->Length, boardOrder(1, swapped));
        EXPECT_EQ(msg->Payload[0], hrxboard::kCcLengthInvalid);
    }
}

// The bridge serving the link of either kind (a local socket, or TCP on
// loopback) in a process of its own, over the limited engine.
class BridgeLink : public ::testing::TestWithParam<bool> {
protected:
    // The socket listens before the fork, so a test can connect at once without waiting for the
    // child to start. The engine lives in the child, which means that these tests see it only
    // through replies.
    void SetUp() override
    {
        char dir[] = "/tmp/hrx-bridge.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        address_.tcp = GetParam();
        address_.socketPath = dir_ + "/relay.sock";
        const hrxboard::RelayLink listening = hrxboard::listenForRelay(address_, "bridge");
        ASSERT_GE(listening.fd, 0);
        if (address_.tcp) {
            struct sockaddr_in bound = {};
            socklen_t size = sizeof bound;
            // Reads back the port that the socket was bound to, as connect() needs it.
            ASSERT_EQ(getsockname(listening.fd, reinterpret_cast<struct sockaddr *>(&bound), &size), 0);
            address_.port = ntohs(bound.sin_port);
        }
        server_ = fork();
        if (server_ == 0) {
            LimitedEngine engine;
            hrxboard::RecordSource source;
            source.relay = listening;
            hrxboard::serveRecords(engine, source);
        }
        // The child has its own descriptor; with this one closed, the listening socket ends with
        // the child.
        close(listening.fd);
        ASSERT_GT(server_, 0);
    }
    void TearDown() override
    {
        // Runs even when SetUp failed before the fork. The test for a positive value then matters,
        // since kill with -1 would signal every process it may reach.
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        if (!dir_.empty())
            system(("rm -rf " + dir_).c_str());
    }
    hrxboard::RelayLink connect()
    {
        const hrxboard::RelayLink link = hrxboard::connectToBridge(address_);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the test goes on.
        EXPECT_GE(link.fd, 0);
        return link;
    }
    // A Read FRU Data of 4 bytes from offset 0: its reply is 6 bytes.
    static size_t request(IpmiMsg *msg)
    {
        memset(msg, 0, IPMI_MSG_HEADER_SIZE);
        msg->MsgType = 1;
        strcpy(msg->ReplyQueue, "/var/HRXAPIQ");
        msg->NetFnLun = kStorage << 2;
        msg->Cmd = 0x11;
        const uint8_t read[] = {0, 0, 0, 4};
        memcpy(msg->Payload, read, sizeof read);
        msg->Length = sizeof read;
        // Only the header and the payload in use travel, and this size has to agree with Length.
        return IPMI_MSG_HEADER_SIZE + sizeof read;
    }

    std::string dir_;
    hrxboard::RelayAddress address_;
    pid_t server_ = -1;
};

TEST_P(BridgeLink, AnIdleOrSlowPeerHoldsUpNoRelay)
{
    const hrxboard::RelayLink idle = connect();
    hrxboard::RelayLink slow;
    if (address_.tcp) {
        slow = connect();
        // The beginning of a message and no more, which leaves the bridge waiting for the rest.
        const uint8_t begun[] = {0, 0, 0x01};
        ASSERT_EQ(write(slow.fd, begun, sizeof begun), ssize_t(sizeof begun));
    }
    const hrxboard::RelayLink relay = connect();
    auto msg = std::make_unique<IpmiMsg>();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The reply overwrites the record, so request() builds it anew for each round.
        ASSERT_TRUE(hrxboard::sendRelayMessage(relay, msg.get(), request(msg.get())));
        ASSERT_EQ(hrxboard::receiveRelayMessage(relay, msg.get(), 1000), ssize_t(IPMI_MSG_HEADER_SIZE + 6));
        EXPECT_EQ(msg->Length, 6u);
        EXPECT_EQ(msg->Payload[0], 0);
        EXPECT_EQ(msg->Payload[1], 4);
    }
    // Three round trips together stay below one second, so none of them waited out another peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    if (address_.tcp) {
        // Dropped once its message is not whole within the bound.
        EXPECT_EQ(hrxboard::receiveRelayMessage(slow, msg.get(), hrxboard::kRelayRestMs + 2000), 0);
        close(slow.fd);
    }
    // A record that disagrees with its Length has no reply but the byte
    // that says so.
    const size_t size = request(msg.get());
    // The message carries 4 bytes of payload while Length claims 9. Sending it on the idle link
    // also shows that this peer kept its place while it was silent.
    msg->Length = 9;
    ASSERT_TRUE(hrxboard::sendRelayMessage(idle, msg.get(), size));
    EXPECT_EQ(hrxboard::receiveRelayMessage(idle, msg.get(), 1000), ssize_t(hrxboard::kRelayNoReply));
    close(idle.fd);
    close(relay.fd);
}

// Beyond the places that it serves, a newcomer takes the place of the
// peer idle longest once that one has been idle for the bound, and is
// refused until then.
TEST_P(BridgeLink, ANewPeerTakesTheIdlestPlaceOnceItIsIdleLongEnough)
{
    std::vector<hrxboard::RelayLink> idle;
    for (size_t i = 0; i < hrxboard::kRelayPeersMax; i++)
        idle.push_back(connect());
    auto msg = std::make_unique<IpmiMsg>();
    // Each is served: all places are taken.
    for (const hrxboard::RelayLink &peer : idle) {
        // A connection may succeed before the bridge has accepted it; only a reply proves that the
        // peer holds a place.
        ASSERT_TRUE(hrxboard::sendRelayMessage(peer, msg.get(), request(msg.get())));
        ASSERT_EQ(hrxboard::receiveRelayMessage(peer, msg.get(), 1000), ssize_t(IPMI_MSG_HEADER_SIZE + 6));
    }
    const hrxboard::RelayLink refused = connect();
    // Connecting still works when the places are full; the refusal shows as the link's end, a
    // receive of 0.
    EXPECT_EQ(hrxboard::receiveRelayMessage(refused, msg.get(), 1000), 0);
    close(refused.fd);
    // The first has been idle longest; it gives its place.
    std::this_thread::sleep_for(std::chrono::milliseconds(hrxboard::kRelayIdleMs + 200));
    // Starts at 1: these requests renew every peer but the first, which alone stays idle beyond
    // the bound.
    for (size_t i = 1; i < idle.size(); i++) {
        ASSERT_TRUE(hrxboard::sendRelayMessage(idle[i], msg.get(), request(msg.get())));
        ASSERT_EQ(hrxboard::receiveRelayMessage(idle[i], msg.get(), 1000), ssize_t(IPMI_MSG_HEADER_SIZE + 6));
    }
    const hrxboard::RelayLink late = connect();
    ASSERT_TRUE(hrxboard::sendRelayMessage(late, msg.get(), request(msg.get())));
    EXPECT_EQ(hrxboard::receiveRelayMessage(late, msg.get(), 1000), ssize_t(IPMI_MSG_HEADER_SIZE + 6));
    EXPECT_EQ(hrxboard::receiveRelayMessage(idle[0], msg.get(), 1000), 0);
    close(late.fd);
    for (const hrxboard::RelayLink &peer : idle)
        close(peer.fd);
}

// False runs each test over the local socket and true over TCP; the function turns the value into
// a readable test name.
INSTANTIATE_TEST_SUITE_P(LocalAndTcp, BridgeLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Tcp" : "LocalSocket"; });

}  // namespace
