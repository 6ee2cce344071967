// The host layer: queue framing, time-outs, malformed records, the
// global mutex, file locks, debug output and the platform settings.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "TestSupport.h"
#include "hrxhost.h"

// syslog, observed: the priority of each line that the debug output
// sends there.
namespace {
std::vector<int> syslogPriorities;
}

extern "C" void syslog(int priority, const char *, ...)
{
    syslogPriorities.push_back(priority);
}

namespace {

constexpr char kQueue[] = "/var/TestQ";
constexpr size_t kPrefix = 8, kPiecePrefix = 16;

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(kQueue);
        ASSERT_EQ(mkfifo(kQueue, 0666), 0);
        fd = open(kQueue, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        close(fd);
        unlink(kQueue);
    }
    int unread() const
    {
        int n = -1;
        ioctl(fd, FIONREAD, &n);
        return n;
    }
    int fd = -1;
    IpmiMsg out = {}, in = {};  // posted headers hold no stray stack bytes
};

void fill(IpmiMsg &msg, uint32_t length, uint8_t seed)
{
    msg.MsgType = 1;
    hrxtest::fillPatterned(msg, length, seed);
}

bool intact(const IpmiMsg &msg, uint8_t seed)
{
    return msg.Cmd == seed && hrxtest::patterned(msg);
}

using RecordLength = hrxtest::ValuesOf<Queue, uint32_t>;
INSTANTIATE_TEST_SUITE_P(Queue, RecordLength, ::testing::Values(0u, 1u, 300u, 4044u, 4045u, IPMI_MSG_PAYLOAD_MAX),
                         ::testing::PrintToStringParamName());

// What a record costs in the queue: its header and Length bytes, behind
// one 8-byte prefix or, beyond what the pipe takes in one write, a
// 16-byte prefix per piece of at most PIPE_BUF bytes.
size_t queuedBytes(uint32_t length)
{
    const size_t record = IPMI_MSG_HEADER_SIZE + length;
    if (kPrefix + record <= PIPE_BUF)
        return kPrefix + record;
    const size_t perPiece = PIPE_BUF - kPiecePrefix;
    return record + kPiecePrefix * ((record + perPiece - 1) / perPiece);
}

TEST_P(RecordLength, ARecordCostsItsHeaderAndLengthOnly)
{
    const uint32_t length = GetParam();
    fill(out, length, 3);
    ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
    EXPECT_EQ(unread(), int(queuedBytes(length)));
    memset(&in, 0, sizeof in);
    ASSERT_EQ(GetMsg(&in, fd, -1), 0);
    EXPECT_EQ(in.Length, length);
    EXPECT_TRUE(intact(in, 3));
    EXPECT_EQ(unread(), 0);
}

// A time-out of 0 looks and returns: it waits for nothing (here a bound
// well below the grace that the rest of a started record gets).
TEST_F(Queue, GetMsgTimesOutOnAnEmptyQueue)
{
    EXPECT_EQ(GetMsg(&in, fd, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const int64_t start = hrxtest::nowMs();
    EXPECT_EQ(GetMsg(&in, fd, 0), -1);
    EXPECT_LT(hrxtest::nowMs() - start, hrxtest::underValgrind() ? 1000 : 60) << "a time-out of 0 waited";
}

TEST_F(Queue, DescriptorsThatAreNotOpenAreRefused)
{
    fill(out, 4, 1);
    EXPECT_NE(PostMsgNonBlock(&out, -1), 0);
    EXPECT_NE(PostMsg(&out, -1), 0);
    EXPECT_NE(GetMsg(&in, -1, -1), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_NE(PostMsgNonBlock(&out, 999), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_NE(PostMsg(&out, 999), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Queue, PostMsgNonBlockFailsInsteadOfWaitingOnAFullQueue)
{
    fill(out, IPMI_MSG_PAYLOAD_MAX, 9);
    int posted = 0;
    while (PostMsgNonBlock(&out, fd) == 0)
        ASSERT_LT(++posted, 64) << "the queue never filled up";
    EXPECT_GT(posted, 0);
    // Everything that was accepted arrives whole.
    for (int i = 0; i < posted; i++) {
        ASSERT_EQ(GetMsg(&in, fd, 0), 0);
        ASSERT_TRUE(intact(in, 9));
    }
    EXPECT_EQ(unread(), 0);
}

TEST_F(Queue, RefusesToPostALengthBeyondThePayload)
{
    hrxtest::LogCapture log;
    fill(out, 0, 1);
    out.Length = IPMI_MSG_PAYLOAD_MAX + 1;
    EXPECT_NE(PostMsgNonBlock(&out, fd), 0);
    EXPECT_NE(PostMsg(&out, fd), 0);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(log.lines().size(), 2u);
}

// The receive observer sees each record that GetMsg hands out, with its
// descriptor and the observer's context, and nothing of a read that
// failed; once taken away, nothing at all.
struct Observed {
    std::vector<std::pair<int, int>> seen;  // Cmd, fd
    static void observe(const void *record, int fd, void *context)
    {
        static_cast<Observed *>(context)->seen.push_back({static_cast<const IpmiMsg *>(record)->Cmd, fd});
    }
};

TEST_F(Queue, TheReceiveObserverSeesEachRecordHandedOut)
{
    Observed observed;
    hrxhost_set_receive_observer(Observed::observe, &observed);
    for (uint8_t seed : {0x31, 0x32}) {
        fill(out, 20, seed);
        ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
        ASSERT_EQ(GetMsg(&in, fd, 100), 0);
    }
    EXPECT_EQ(GetMsg(&in, fd, 0), -1);
    const std::vector<std::pair<int, int>> expected = {{0x31, fd}, {0x32, fd}};
    EXPECT_EQ(observed.seen, expected);
    hrxhost_set_receive_observer(nullptr, nullptr);
    ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
    ASSERT_EQ(GetMsg(&in, fd, 100), 0);
    EXPECT_EQ(observed.seen, expected);
}

// A record from a writer that doesn't frame as we do: refused with a
// log line, nothing written past the record, the queue usable after.
struct MalformedCase {
    const char *name;
    uint32_t magic, bytes, length;
    const char *logged;  // how the log line ends
};

const MalformedCase kMalformedCases[] = {
    {"byte count beyond a record", hrxtest::kFrameMagic, sizeof(IpmiMsg) + 1, 0, ": magic 48525851, 61489 bytes\n"},
    {"byte count below a header", hrxtest::kFrameMagic, 10, 0, ": magic 48525851, 10 bytes\n"},
    {"byte count below a header, with a huge Length", hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE - 4, 0xFFFFFFFCu,
     ": magic 48525851, 40 bytes\n"},
    {"Length beyond the bytes sent", hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + 4, 70000,
     ": Length 70000 in a record of 4 payload bytes\n"},
    {"not a framed record", 0x12345678, IPMI_MSG_HEADER_SIZE, 0, ": magic 12345678, 44 bytes\n"},
};

using Malformed = hrxtest::CasesOf<Queue, MalformedCase>;
INSTANTIATE_TEST_SUITE_P(Queue, Malformed, hrxtest::rows(kMalformedCases), hrxtest::CaseName());

TEST_P(Malformed, MalformedRecordsAreRefusedWithoutOverrun)
{
    const MalformedCase &c = row();
    hrxtest::LogCapture log;
    const hrxtest::Bytes raw = hrxtest::rawRecord(c.magic, c.bytes, c.length, IPMI_MSG_HEADER_SIZE + 4);
    ASSERT_EQ(write(fd, raw.data(), raw.size()), ssize_t(raw.size()));

    // The guard after the record: no byte of the queue (the prefix, the
    // header's Length, zeros) is kUntouched, so a byte written past the
    // record shows.
    static struct {
        IpmiMsg msg;
        uint8_t guard[64];
    } target;
    memset(target.guard, hrxtest::kUntouched, sizeof target.guard);
    EXPECT_EQ(GetMsg(&target.msg, fd, 100), -1);
    for (uint8_t g : target.guard)
        ASSERT_EQ(g, hrxtest::kUntouched);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    EXPECT_EQ(log.lines()[0].text.rfind("[host/queue:", 0), 0u) << log.lines()[0].text;
    EXPECT_NE(log.lines()[0].text.find("]malformed record on queue fd "), std::string::npos);
    const std::string &text = log.lines()[0].text;
    EXPECT_TRUE(text.size() >= strlen(c.logged) &&
                text.compare(text.size() - strlen(c.logged), std::string::npos, c.logged) == 0)
        << text;

    fill(out, 5, 4);
    ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
    ASSERT_EQ(GetMsg(&in, fd, 100), 0);
    EXPECT_TRUE(intact(in, 4));
}

// Writer processes w = 0 .. count - 1 of one queue, each posting records
// i = 0 .. each - 1 of Length lengthOf(w, i), tagged w * tags + i in Cmd,
// as fast as the queue takes them.
// A test that fails on the way kills them with their vector.
template <typename LengthOf>
std::vector<hrxtest::Child> startWriters(int count, int each, int tags, LengthOf lengthOf)
{
    return hrxtest::forkEach(count, [=](int w) {
        static IpmiMsg msg;
        int own = open(kQueue, O_RDWR);
        for (int i = 0; i < each; i++) {
            fill(msg, lengthOf(w, i), uint8_t(w * tags + i));
            if (PostMsg(&msg, own) != 0)
                return 1;
        }
        return 0;
    });
}

void expectWritersDone(std::vector<hrxtest::Child> &writers)
{
    for (hrxtest::Child &w : writers)
        EXPECT_TRUE(w.succeeded());
}

// Writers of records larger than the pipe's atomic size, in several
// processes at once: each record arrives whole and alone.
TEST_F(Queue, LargeRecordsOfConcurrentWritersNeverInterleave)
{
    constexpr int kWriters = 4, kEach = 12;
    auto lengthOf = [](int w, int i) { return 20000 + uint32_t(w) * 1000 + uint32_t(i); };
    std::vector<hrxtest::Child> writers = startWriters(kWriters, kEach, 16, lengthOf);
    int seen[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; n++) {
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0);
        const int w = in.Cmd / 16, i = in.Cmd % 16;
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(in.Length, lengthOf(w, i));
        ASSERT_TRUE(intact(in, in.Cmd));
        EXPECT_EQ(i, seen[w]++);  // one writer's records keep their order
    }
    expectWritersDone(writers);
}

// Small records (one write each, no lock) and large ones from several
// processes at once, to a reader slower than the writers, so that the
// queue fills up and writers wait: no small record lands inside a large
// one, and each writer's records keep their order.
TEST_F(Queue, SmallRecordsNeverLandInsideALargeOneOnAFullQueue)
{
    constexpr int kWriters = 4, kEach = 24;
    auto lengthOf = [](int w, int i) { return w % 2 ? 30000 + uint32_t(i) * 500 : 10 + uint32_t(i) * 150; };
    std::vector<hrxtest::Child> writers = startWriters(kWriters, kEach, 32, lengthOf);
    int seen[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; n++) {
        usleep(2000);
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0);
        const int w = in.Cmd / 32, i = in.Cmd % 32;
        ASSERT_LT(w, kWriters);
        ASSERT_TRUE(intact(in, in.Cmd)) << "record " << i << " of writer " << w;
        EXPECT_EQ(in.Length, lengthOf(w, i));
        EXPECT_EQ(i, seen[w]++);
    }
    expectWritersDone(writers);
}

// ---- Global mutex ------------------------------------------------------------

class GlobalMutex : public ::testing::Test {
protected:
    void TearDown() override { hrxhost_remove_mutexes(); }
};

TEST_F(GlobalMutex, ExcludesOtherProcessesWithinTheWaitLimit)
{
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    hrxtest::Child holder([&] {
        char c = 0;
        gm_lock_mutex(0, 15000);
        (void)!write(held[1], &c, 1);
        (void)!read(release[0], &c, 1);
        return 0;  // dies holding it
    });
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(gm_lock_mutex(0, 50), -1);
    EXPECT_EQ(gm_lock_mutex(1, 50), 0);  // another mutex is free
    EXPECT_EQ(gm_unlock_mutex(1), 0);
    ASSERT_EQ(write(release[1], &c, 1), 1);
    holder.wait();
    EXPECT_EQ(gm_lock_mutex(0, 1000), 0);  // given back when its holder died
    EXPECT_EQ(gm_unlock_mutex(0), 0);
}

TEST_F(GlobalMutex, UnlockingAMutexNobodyHoldsFails)
{
    EXPECT_EQ(gm_unlock_mutex(0), -1);
    EXPECT_EQ(gm_lock_mutex(HRXHOST_MUTEX_COUNT, 10), -1);
}

// Another process holds mutex 0 until release() or its end.
class OtherHolder {
public:
    OtherHolder()
    {
        if (pipe(held_) != 0 || pipe(release_) != 0)
            abort();
        child_ = std::make_unique<hrxtest::Child>([this] {
            char c = gm_lock_mutex(0, 15000) == 0 ? 'H' : 'F';
            (void)!write(held_[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            gm_unlock_mutex(0);
            return 0;
        });
        char c = 0;
        if (read(held_[0], &c, 1) != 1 || c != 'H')
            ADD_FAILURE() << "the other process could not take mutex 0";
    }
    ~OtherHolder() { release(); }
    void release()
    {
        if (!child_)
            return;
        (void)!write(release_[1], "x", 1);
        child_->wait();
        child_.reset();
        for (int fd : {held_[0], held_[1], release_[0], release_[1]})
            close(fd);
    }

private:
    std::unique_ptr<hrxtest::Child> child_;
    int held_[2], release_[2];
};

// What a process that is not the holder sees of a mutex, in a child of
// this one: true when it is taken.
bool takenForAThirdProcess(int mutex = 0)
{
    hrxtest::Child probe([&] { return gm_lock_mutex(mutex, 20) == -1 ? 0 : 1; });
    const int status = probe.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(GlobalMutex, ATimedOutWaitLeavesTheHolderItsMutex)
{
    OtherHolder holder;
    ASSERT_EQ(gm_lock_mutex(0, 30), -1);
    // What a caller that goes on as the holder does at its end.
    EXPECT_EQ(gm_unlock_mutex(0), -1);
    EXPECT_TRUE(takenForAThirdProcess()) << "the unlock freed the other process's mutex";
    holder.release();
    EXPECT_EQ(gm_lock_mutex(0, 1000), 0);
    EXPECT_EQ(gm_unlock_mutex(0), 0);
}

TEST_F(GlobalMutex, ThreadsOfOneProcessExcludeEachOtherAndReleaseOnlyTheirOwn)
{
    ASSERT_EQ(gm_lock_mutex(0, 1000), 0);
    struct Seen {
        int lock = 0, unlock = 0;
    } seen;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *arg) -> void * {
                      auto *s = static_cast<Seen *>(arg);
                      s->lock = gm_lock_mutex(0, 30);
                      s->unlock = gm_unlock_mutex(0);
                      return nullptr;
                  },
                  &seen),
              0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(seen.lock, -1) << "another thread took a held mutex";
    EXPECT_EQ(seen.unlock, -1) << "another thread released this thread's mutex";
    EXPECT_TRUE(takenForAThirdProcess());
    EXPECT_EQ(gm_unlock_mutex(0), 0);
    EXPECT_FALSE(takenForAThirdProcess());
}

TEST_F(GlobalMutex, AChildDoesNotInheritItsParentsHold)
{
    ASSERT_EQ(gm_lock_mutex(0, 1000), 0);
    hrxtest::Child child([&] { return gm_unlock_mutex(0) == -1 && gm_lock_mutex(0, 20) == -1 ? 0 : 1; });
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child released or took its parent's mutex";
    EXPECT_EQ(gm_unlock_mutex(0), 0);
}

// A thread that holds a mutex and takes it again (porting code that
// holds mutex 0 and calls an LED function) has it at once, and keeps it
// against every other process until its last unlock.
TEST_F(GlobalMutex, ATakeByItsHolderNestsUntilTheLastUnlock)
{
    hrxdoubles::SimBmc sim;
    ASSERT_EQ(gm_lock_mutex(0, 1000), 0);
    ASSERT_EQ(gm_lock_mutex(0, 100), 0) << "the holder's second take waited";
    EXPECT_EQ(API_GlowLED(3, 0x1234, 0x0001), 0);
    EXPECT_EQ(gm_unlock_mutex(0), 0);
    EXPECT_TRUE(takenForAThirdProcess()) << "an inner unlock released the outer hold";
    EXPECT_EQ(gm_unlock_mutex(0), 0);
    EXPECT_FALSE(takenForAThirdProcess());
    EXPECT_EQ(gm_unlock_mutex(0), -1);
}

// A thread cancelled while it waits for a mutex that another process
// holds takes nothing: once the holder lets go, others get it.
TEST_F(GlobalMutex, ACancelledWaitTakesNothing)
{
    OtherHolder holder;
    pthread_t waiter;
    ASSERT_EQ(pthread_create(
                  &waiter, nullptr,
                  [](void *) -> void * {
                      gm_lock_mutex(0, 15000);
                      return nullptr;
                  },
                  nullptr),
              0);
    usleep(150 * 1000);
    ASSERT_EQ(pthread_cancel(waiter), 0);
    void *ended = nullptr;
    ASSERT_EQ(pthread_join(waiter, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    holder.release();
    EXPECT_FALSE(takenForAThirdProcess()) << "the cancelled waiter holds the mutex";
}

double millisecondsSince(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) * 1e3 + double(now.tv_nsec - start.tv_nsec) / 1e6;
}

// A functional bound, not a timing: a limit in the wrong unit is off by
// a factor of 1000. No wait ends before its limit (by the monotonic
// clock, as the wait's own deadline is), whichever second it starts in.
// The limit in ms is the case.
using WaitLimit = hrxtest::ValuesOf<GlobalMutex, int>;
INSTANTIATE_TEST_SUITE_P(GlobalMutex, WaitLimit, ::testing::Values(250, 1200, 1900, 3000),
                         ::testing::PrintToStringParamName());

TEST_P(WaitLimit, AWaitLastsAboutItsLimit)
{
    const int limit = GetParam();
    OtherHolder holder;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(gm_lock_mutex(0, limit), -1);
    const double waited = millisecondsSince(start);
    EXPECT_GE(waited, limit - 5);
    EXPECT_LT(waited, 20.0 * limit);
}

// A number that names no mutex is refused, by the take and by the
// release, and touches none of the mutexes: those that this thread holds
// stay held, the others stay free. The number is the case.
using InvalidMutex = hrxtest::ValuesOf<GlobalMutex, int>;
INSTANTIATE_TEST_SUITE_P(GlobalMutex, InvalidMutex, ::testing::Values(-1, HRXHOST_MUTEX_COUNT, 16),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return (info.param < 0 ? "minus" : "") + std::to_string(std::abs(info.param));
                         });

TEST_P(InvalidMutex, ANumberThatNamesNoMutexIsRefusedAndTouchesNone)
{
    const int invalid = GetParam();
    ASSERT_EQ(gm_lock_mutex(0, 1000), 0);
    ASSERT_EQ(gm_lock_mutex(HRXHOST_MUTEX_COUNT - 1, 1000), 0);
    EXPECT_EQ(gm_lock_mutex(invalid, 10), -1);
    EXPECT_EQ(gm_lock_mutex(invalid, -1), -1);
    EXPECT_EQ(gm_unlock_mutex(invalid), -1);
    for (int m = 0; m < HRXHOST_MUTEX_COUNT; m++) {
        const bool held = m == 0 || m == HRXHOST_MUTEX_COUNT - 1;
        EXPECT_EQ(takenForAThirdProcess(m), held) << "mutex " << m;
    }
    EXPECT_EQ(gm_unlock_mutex(0), 0);
    EXPECT_EQ(gm_unlock_mutex(HRXHOST_MUTEX_COUNT - 1), 0);
    EXPECT_FALSE(takenForAThirdProcess(0));
}

// The mutexes are the semaphores of the set at HRX_MUTEX_KEY: a take
// raises the one of its number and the release lowers it again. A set
// at the key that has too few semaphores for them (another task's) is
// no set of mutexes: nothing is taken.
constexpr key_t kOwnKey = 0x48525877;

TEST_F(GlobalMutex, TheMutexesAreTheSemaphoresAtTheirKey)
{
    setenv("HRX_MUTEX_KEY", "0x48525877", 1);
    ASSERT_EQ(gm_lock_mutex(3, 1000), 0);
    const int set = semget(kOwnKey, 0, 0);
    ASSERT_NE(set, -1) << "no set at HRX_MUTEX_KEY";
    EXPECT_EQ(semctl(set, 3, GETVAL), 1);
    EXPECT_EQ(semctl(set, 2, GETVAL), 0);
    EXPECT_EQ(gm_unlock_mutex(3), 0);
    EXPECT_EQ(semctl(set, 3, GETVAL), 0);
    semctl(set, 0, IPC_RMID);
    unsetenv("HRX_MUTEX_KEY");
}

TEST_F(GlobalMutex, ASetWithTooFewSemaphoresAtTheKeyIsRefused)
{
    const int other = semget(kOwnKey, 1, IPC_CREAT | 0600);
    ASSERT_NE(other, -1);
    setenv("HRX_MUTEX_KEY", "0x48525877", 1);
    EXPECT_EQ(gm_lock_mutex(0, 100), -1);
    EXPECT_EQ(gm_unlock_mutex(0), -1);
    EXPECT_EQ(semctl(other, 0, GETVAL), 0) << "another task's semaphore was taken";
    unsetenv("HRX_MUTEX_KEY");
    semctl(other, 0, IPC_RMID);
}

// A take without waiting (limit 0) of a mutex that another process
// holds fails at once, well within the slice in which a wait looks for
// cancellation (a child, so that a take that waits can't hang the test).
TEST_F(GlobalMutex, ATakeWithLimitZeroFailsAtOnce)
{
    OtherHolder holder;
    hrxtest::Child taker([] {
        alarm(5);
        const int64_t start = hrxtest::nowMs();
        const int rc = gm_lock_mutex(0, 0);
        const int64_t waited = hrxtest::nowMs() - start;
        return rc == -1 && waited < (hrxtest::underValgrind() ? 1000 : 60) ? 0 : 1;
    });
    const int status = taker.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the take waited, status " << status;
}

// A process that took a mutex and gave it back has no share in it any
// more: when it ends, the next holder keeps the mutex.
TEST_F(GlobalMutex, AGiversEndNeverFreesTheNextHolder)
{
    int gave[2], end[2];
    ASSERT_EQ(pipe(gave), 0);
    ASSERT_EQ(pipe(end), 0);
    hrxtest::Child giver([&] {
        char c = gm_lock_mutex(0, 1000) == 0 && gm_unlock_mutex(0) == 0 ? 'G' : 'F';
        (void)!write(gave[1], &c, 1);
        (void)!read(end[0], &c, 1);
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(gave[0], &c, 1), 1);
    ASSERT_EQ(c, 'G');
    ASSERT_EQ(gm_lock_mutex(0, 1000), 0);
    ASSERT_EQ(write(end[1], &c, 1), 1);
    giver.wait();
    EXPECT_TRUE(takenForAThirdProcess()) << "the giver's end freed this process's hold";
    EXPECT_EQ(gm_unlock_mutex(0), 0);
    for (int fd : {gave[0], gave[1], end[0], end[1]})
        close(fd);
}

// The set is removed (a board's shutdown) while a process waits for one
// of its mutexes: the wait fails, and nothing is taken.
TEST_F(GlobalMutex, AWaitWhoseSetIsRemovedFails)
{
    OtherHolder holder;
    hrxtest::Child waiter([] {
        alarm(10);
        const int rc = gm_lock_mutex(0, 5000);
        return rc == -1 && gm_unlock_mutex(0) == -1 ? 0 : 1;
    });
    usleep(150 * 1000);
    ASSERT_EQ(hrxhost_remove_mutexes(), 0);
    EXPECT_EQ(hrxhost_remove_mutexes(), -1) << "a set that is gone was removed again";
    const int status = waiter.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the wait took a mutex of a removed set";
}

// Signals that a handler catches (without SA_RESTART) come all through
// a wait: it still lasts its limit, or until the holder lets go.
void onSignal(int)
{
}

struct SignalledWaitCase {
    const char *name;
    int limit;   // ms, -1: none
    int holdMs;  // how long the other process holds the mutex
    int result;
};

const SignalledWaitCase kSignalledWaits[] = {
    {"a wait with a limit that runs out", 600, 1000, -1},
    {"a wait without limit until the holder lets go", -1, 500, 0},
};

using SignalledWait = hrxtest::CasesOf<GlobalMutex, SignalledWaitCase>;
INSTANTIATE_TEST_SUITE_P(GlobalMutex, SignalledWait, hrxtest::rows(kSignalledWaits), hrxtest::CaseName());

TEST_P(SignalledWait, AHandledSignalDoesNotEndTheWait)
{
    const SignalledWaitCase &c = row();
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    hrxtest::Child holder([&] {
        const char h = gm_lock_mutex(0, 1000) == 0 ? 'H' : 'F';
        (void)!write(held[1], &h, 1);
        usleep(useconds_t(c.holdMs) * 1000);
        gm_unlock_mutex(0);
        return 0;
    });
    char h = 0;
    ASSERT_EQ(read(held[0], &h, 1), 1);
    ASSERT_EQ(h, 'H');
    hrxtest::inFreshProcess([&] {
        alarm(10);
        int rc;
        int64_t waited;
        {
            hrxtest::Signaller signals(20);
            ASSERT_TRUE(signals.started());
            const int64_t start = hrxtest::nowMs();
            rc = gm_lock_mutex(0, c.limit);
            waited = hrxtest::nowMs() - start;
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_GE(waited, (c.limit >= 0 ? c.limit : c.holdMs) - 100) << "a signal ended the wait";
        if (rc == 0)
            gm_unlock_mutex(0);
    });
    holder.wait();
    close(held[0]);
    close(held[1]);
}

// ---- File locks, platform, debug output ----------------------------------------

TEST(FileLock, IsExclusiveAgainstOtherProcesses)
{
    int fd = open("/conf/lock-test", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    hrxtest::Child probe([] {
        int own = open("/conf/lock-test", O_RDWR);
        struct flock l = {};
        l.l_type = F_WRLCK;
        return fcntl(own, F_SETLK, &l) == -1 ? 0 : 1;
    });
    const int status = probe.wait();
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process took the lock";
    EXPECT_EQ(file_unlock(fd), 0);
    close(fd);
    EXPECT_EQ(file_lock_write(fd), -1);
}

// Whether a lock of the given type can be had on the file right now,
// through a description of its own; plain: a process-owned POSIX lock.
bool canLock(const char *path, short type, bool plain)
{
    const int fd = open(path, O_RDWR);
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    const bool got = fcntl(fd, plain ? F_SETLK : F_OFD_SETLK, &l) == 0;
    close(fd);
    return got;
}

// canLock in another process.
bool canLockFromAnotherProcess(const char *path, short type, bool plain)
{
    hrxtest::Child probe([&] { return canLock(path, type, plain) ? 1 : 0; });
    const int status = probe.wait();
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct LockKindCase {
    const char *name;
    short type;
    bool plain, otherProcess;
};

const LockKindCase kLockKinds[] = {
    {"a read lock of another description of this process", F_RDLCK, false, false},
    {"a write lock of another description of this process", F_WRLCK, false, false},
    {"a plain read lock of another process", F_RDLCK, true, true},
    {"a plain write lock of another process", F_WRLCK, true, true},
    {"a read lock of a description of another process", F_RDLCK, false, true},
};

using LockKind = hrxtest::Cases<LockKindCase>;
INSTANTIATE_TEST_SUITE_P(FileLock, LockKind, hrxtest::rows(kLockKinds), hrxtest::CaseName());

TEST_P(LockKind, HolderExcludesEveryOtherKindOfLock)
{
    constexpr char kFile[] = "/conf/lock-kinds";
    const LockKindCase &c = row();
    const int fd = open(kFile, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    EXPECT_FALSE(c.otherProcess ? canLockFromAnotherProcess(kFile, c.type, c.plain) : canLock(kFile, c.type, c.plain));
    ASSERT_EQ(file_unlock(fd), 0);
    EXPECT_TRUE(c.otherProcess ? canLockFromAnotherProcess(kFile, c.type, c.plain) : canLock(kFile, c.type, c.plain));
    close(fd);
    unlink(kFile);
}

// Shared by the processes of a test: set by a holder just before it
// lets its lock go.
std::atomic<int> *sharedFlag()
{
    void *p = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) std::atomic<int>(0);
}

// Two holders of file_lock_write in two processes: the second waits for
// the first, however it took its lock (file_lock_write or a plain lock),
// and through caught signals (without SA_RESTART) that cut its waits
// short.
struct FirstHolderCase {
    const char *name;
    bool plain;
    bool signals;
};

const FirstHolderCase kFirstHolders[] = {
    {"file_lock_write", false, false},
    {"a plain lock", true, false},
    {"file_lock_write, through signals", false, true},
    {"a plain lock, through signals", true, true},
};

std::atomic<bool> signalling{false};
pthread_t signalled;

// Signals this thread every 10 ms until stopSignals().
pthread_t signalThisThread()
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    signalled = pthread_self();
    signalling = true;
    pthread_t signaller;
    pthread_create(
        &signaller, nullptr,
        [](void *) -> void * {
            while (signalling) {
                usleep(10 * 1000);
                pthread_kill(signalled, SIGUSR1);
            }
            return nullptr;
        },
        nullptr);
    return signaller;
}

void stopSignals(pthread_t signaller)
{
    signalling = false;
    pthread_join(signaller, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

using FirstHolder = hrxtest::Cases<FirstHolderCase>;
INSTANTIATE_TEST_SUITE_P(FileLock, FirstHolder, hrxtest::rows(kFirstHolders), hrxtest::CaseName());

TEST_P(FirstHolder, TwoProcessesTakeTurns)
{
    constexpr char kFile[] = "/conf/lock-turns";
    const bool plain = row().plain;
    std::atomic<int> *released = sharedFlag();
    ASSERT_NE(released, nullptr);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    hrxtest::Child first([&] {
        const int fd = open(kFile, O_RDWR | O_CREAT, 0666);
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        const bool locked = plain ? fcntl(fd, F_SETLKW, &l) == 0 : file_lock_write(fd) == 0;
        (void)!write(held[1], locked ? "H" : "F", 1);
        usleep(200 * 1000);
        released->store(1);
        l.l_type = F_UNLCK;
        return plain ? fcntl(fd, F_SETLK, &l) : file_unlock(fd);
    });
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'H');
    const int fd = open(kFile, O_RDWR);
    const pthread_t signaller = row().signals ? signalThisThread() : pthread_t{};
    const int locked = file_lock_write(fd);
    if (row().signals)
        stopSignals(signaller);
    ASSERT_EQ(locked, 0);
    EXPECT_EQ(released->load(), 1) << "both held the lock at once";
    EXPECT_EQ(file_unlock(fd), 0);
    close(fd);
    first.wait();
    close(held[0]);
    close(held[1]);
    munmap(released, sizeof *released);
    unlink(kFile);
}

// The same between two threads of one process, each with its own
// description of the file, as two transfers have.
TEST(FileLock, TwoThreadsTakeTurns)
{
    // valgrind runs one thread at a time and keeps running one that waits
    // for an open file description lock.
    if (hrxtest::underValgrind())
        GTEST_SKIP() << "under valgrind";
    constexpr char kFile[] = "/conf/lock-threads";
    const int fd = open(kFile, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    struct Second {
        std::atomic<int> locked{0};
        int result = -2;
    } second;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *arg) -> void * {
                      auto *s = static_cast<Second *>(arg);
                      const int own = open("/conf/lock-threads", O_RDWR);
                      s->result = file_lock_write(own);
                      s->locked.store(1);
                      file_unlock(own);
                      close(own);
                      return nullptr;
                  },
                  &second),
              0);
    usleep(200 * 1000);
    EXPECT_EQ(second.locked.load(), 0) << "the second thread took the lock that the first holds";
    EXPECT_EQ(file_unlock(fd), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.locked.load(), 1);
    close(fd);
    unlink(kFile);
}

using hrxtest::anotherProcessLocks;

// The lock covers the whole file from byte 0, however far it grows while
// it is held, and the unlock gives all of it back.
TEST(FileLock, TheLockCoversTheWholeFileAndTheUnlockGivesItAllBack)
{
    constexpr char kFile[] = "/conf/lock-grown";
    const int fd = open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    const std::vector<uint8_t> grown(8192, 0x5A);
    ASSERT_EQ(write(fd, grown.data(), grown.size()), ssize_t(grown.size()));
    EXPECT_FALSE(anotherProcessLocks(kFile, F_RDLCK, 0, 1)) << "byte 0";
    EXPECT_FALSE(anotherProcessLocks(kFile, F_RDLCK, 8000, 1)) << "a byte that the file grew by";
    ASSERT_EQ(file_unlock(fd), 0);
    EXPECT_TRUE(anotherProcessLocks(kFile, F_WRLCK, 0, 1)) << "byte 0";
    EXPECT_TRUE(anotherProcessLocks(kFile, F_WRLCK, 8000, 1)) << "a byte that the file grew by";
    EXPECT_TRUE(anotherProcessLocks(kFile, F_WRLCK, 0, 0)) << "the whole file";
    close(fd);
    unlink(kFile);
}

// The lock belongs to the descriptor's open file description: closing
// another descriptor of the same file in the same process keeps it
// against a plain lock of another process. Also after a lock that the
// kernel refused for another reason than an old kernel's (a descriptor
// that can't carry locks: O_PATH), and with errno EINVAL left over from
// an earlier call: only a kernel's refusal of description locks changes
// how files are locked.
TEST(FileLock, ClosingAnotherDescriptorOfTheFileKeepsTheLock)
{
    constexpr char kFile[] = "/conf/lock-other-close";
    close(open(kFile, O_RDWR | O_CREAT, 0666));
    hrxtest::inFreshProcess([&] {
        alarm(10);
        const int closed = open(kFile, O_RDWR);
        close(closed);
        EXPECT_EQ(file_lock_write(closed), -1);
        const int path = open(kFile, O_PATH);
        ASSERT_NE(path, -1);
        EXPECT_EQ(file_lock_write(path), -1);
        close(path);
        const int fd = open(kFile, O_RDWR);
        errno = EINVAL;
        ASSERT_EQ(file_lock_write(fd), 0);
        close(open(kFile, O_RDONLY));
        EXPECT_FALSE(canLockFromAnotherProcess(kFile, F_RDLCK, true))
            << "the close of another descriptor dropped the lock";
        EXPECT_EQ(file_unlock(fd), 0);
        EXPECT_TRUE(canLockFromAnotherProcess(kFile, F_WRLCK, true));
        close(fd);
    });
    unlink(kFile);
}

// A descriptor open for reading only can't carry a write lock; it gets
// the read lock, which still keeps writers out.
TEST(FileLock, ReadOnlyDescriptorKeepsWritersOut)
{
    constexpr char kFile[] = "/conf/lock-read-only";
    close(open(kFile, O_RDWR | O_CREAT, 0666));
    const int fd = open(kFile, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    EXPECT_FALSE(canLock(kFile, F_WRLCK, false));
    EXPECT_FALSE(canLockFromAnotherProcess(kFile, F_WRLCK, true));
    EXPECT_TRUE(canLockFromAnotherProcess(kFile, F_RDLCK, true));
    EXPECT_EQ(file_unlock(fd), 0);
    EXPECT_TRUE(canLock(kFile, F_WRLCK, false));
    close(fd);
    unlink(kFile);
}

TEST(Platform, ComesFromTheSettings)
{
    char name[40];
    unsetenv("HRX_PLATFORM_NAME");
    unsetenv("HRX_PLATFORM_INDEX");
    get_platformid(name);
    EXPECT_STREQ(name, "HRX");
    EXPECT_EQ(get_platformid_ix(), 0);

    setenv("HRX_PLATFORM_NAME", std::string(60, 'x').c_str(), 1);
    setenv("HRX_PLATFORM_INDEX", "5", 1);
    get_platformid(name);
    EXPECT_EQ(strlen(name), 39u);
    EXPECT_EQ(get_platformid_ix(), 5);
    unsetenv("HRX_PLATFORM_NAME");
    unsetenv("HRX_PLATFORM_INDEX");
}

std::string stderrOf(void (*emit)())
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    emit();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(p[1]);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST(DebugOutput, FiltersByLevel)
{
    auto emitBoth = [] {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]error %d\n", "t", 1, 7);
        IDBG_LINUXAPP_DbgOut(DBG_NOTICE, "notice\n");
    };
    unsetenv("HRX_DEBUG_LEVEL");
    unsetenv("HRX_DEBUG");
    EXPECT_EQ(stderrOf(emitBoth), "[t:1]error 7\nnotice\n");
    setenv("HRX_DEBUG_LEVEL", "0x9A", 1);
    EXPECT_EQ(stderrOf(emitBoth), "[t:1]error 7\n");
    setenv("HRX_DEBUG", "off", 1);
    EXPECT_EQ(stderrOf(emitBoth), "");
    unsetenv("HRX_DEBUG_LEVEL");
    unsetenv("HRX_DEBUG");
}

// A line written without its end (some of the library's texts have
// none) ends on standard error, so that the program's next output starts
// a line of its own; a sink gets the text as it was written.
TEST(DebugOutput, ALineWithoutItsEndEndsOnStandardErrorAlone)
{
    unsetenv("HRX_DEBUG_LEVEL");
    unsetenv("HRX_DEBUG");
    static std::string sunk;
    sunk.clear();
    hrxhost_set_debug_sink([](int, const char *line, void *) { sunk += line; }, nullptr);
    EXPECT_EQ(stderrOf([] {
                  IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]no end", "t", 2);
                  IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]an end\n", "t", 3);
              }),
              "[t:2]no end\n[t:3]an end\n");
    hrxhost_set_debug_sink(nullptr, nullptr);
    EXPECT_EQ(sunk, "[t:2]no end[t:3]an end\n");
}

struct PriorityCase {
    const char *name;
    int level;
    int priority;
};

const PriorityCase kPriorityCases[] = {
    {"DBG_SYS_ERROR", DBG_SYS_ERROR, LOG_ERR},
    {"DBG_CMD_FAILURE", DBG_CMD_FAILURE, LOG_WARNING},
    {"DBG_NOTICE", DBG_NOTICE, LOG_NOTICE},
    {"0x9B", 0x9B, LOG_NOTICE},
};

using SyslogPriority = hrxtest::Cases<PriorityCase>;
INSTANTIATE_TEST_SUITE_P(DebugOutput, SyslogPriority, hrxtest::rows(kPriorityCases), hrxtest::CaseName());

TEST_P(SyslogPriority, SyslogPriorityFollowsTheLevel)
{
    const PriorityCase &c = row();
    setenv("HRX_DEBUG", "syslog", 1);
    syslogPriorities.clear();
    IDBG_LINUXAPP_DbgOut(c.level, "[%s:%d]line\n", "t", 1);
    EXPECT_EQ(syslogPriorities, std::vector<int>{c.priority});
    unsetenv("HRX_DEBUG");
}

}  // namespace
