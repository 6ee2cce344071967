/*
 * Runs a message handler in a forked process and lets the test steer and inspect it through memory
 * that both map. The constructor sets up the segment, the pipes and the mapping, so that the child
 * inherits them when start() forks. The test appends replies to the script and the child uses them
 * up; the child records requests and the test reads them. Each side fills a slot first and raises
 * the counter last, so the other sees finished entries.
 */
#include "SimBmc.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace hrxdoubles {

namespace {

// The counters keep rising and are reduced modulo this to find a slot, so at most 1024 scripted
// replies can wait at once.
constexpr size_t kScriptMax = 1024;
// Older requests are overwritten: number 1030 lands in slot 6, where number 6 was.
constexpr size_t kRecordedMax = 1024;
// Scripted replies' bytes, one after the other, starting again at the
// front when a reply doesn't fit behind the last: room for a reply of
// every length, and for many short ones still waiting to be sent.
constexpr size_t kScriptPoolBytes = 4 * sizeof(IpmiMsg);

// One scripted answer; length and at are left unset when noReply is true.
struct Scripted {
    bool noReply;
    uint32_t length;
    uint32_t at;  // in the pool
};

[[noreturn]] void fail(const char *what)
{
    perror(what);
    abort();
}

}  // namespace

// An entry of the script is waiting while nextScripted is below scripted.
struct SimBmc::Shared {
    std::atomic<uint32_t> scripted;
    std::atomic<uint32_t> nextScripted;
    std::atomic<uint32_t> recorded;
    uint32_t poolUsed;  // written by the test's process only
    Scripted script[kScriptMax];
    Request requests[kRecordedMax];
    uint8_t pool[kScriptPoolBytes];
};

std::vector<uint8_t> Request::data() const
{
    // length is what the client sent and may exceed the bytes kept.
    size_t n = length < kRecordedPayload ? length : kRecordedPayload;
    return std::vector<uint8_t>(payload, payload + n);
}

SimBmc::SimBmc()
{
    if (!segment())
        fail("BmcSharedMem");
    hrxbmc::makeQueueFifos();
    // A shared mapping stays common after fork(). In ordinary memory the child would record
    // requests into its own copy, unseen by the test.
    void *shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        fail("mmap");
    shared_ = new (shared) Shared();
}

SimBmc::~SimBmc()
{
    stop();
    munmap(shared_, sizeof(Shared));
}

void SimBmc::start(Responder responder)
{
    // The script and the recorded requests live in Shared, so a restarted handler goes on where
    // the killed one stopped.
    stop();
    int ready[2];
    if (pipe(ready) == -1)
        fail("pipe");
    handler_ = fork();
    if (handler_ == -1)
        fail("fork");
    if (handler_ == 0) {
        // A test that dies (an assertion, a sanitizer's report) takes its
        // handler along, so nothing keeps the test's output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        // Opened for both directions, a pipe neither blocks until a writer comes nor reports end
        // of file when the last client closes.
        int queue = open(HRX_MSGHNDLR_Q, O_RDWR);
        if (queue == -1)
            fail(HRX_MSGHNDLR_Q);
        close(ready[1]);  // the queue is open: requests can't be lost
        serve(queue, responder);
    }
    // The child writes nothing: the read below ends when every write end is closed, so the
    // parent's own has to go first.
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) == -1 && errno == EINTR) {
    }
    close(ready[0]);
    setHandlerHostPid(uint32_t(handler_));
}

void SimBmc::stop()
{
    // handler_ is -1 when nothing runs, and kill(-1) would signal every process it may reach.
    if (handler_ <= 0)
        return;
    kill(handler_, SIGKILL);
    while (waitpid(handler_, nullptr, 0) == -1 && errno == EINTR) {
    }
    handler_ = -1;
}

void SimBmc::serve(int queue, const Responder &responder)
{
    static IpmiMsg msg;
    for (;;) {
        if (GetMsg(&msg, queue, -1) != 0)
            continue;
        uint32_t slot = shared_->recorded.load();
        Request &req = shared_->requests[slot % kRecordedMax];
        req.msgType = msg.MsgType;
        req.channel = msg.Channel;
        memcpy(req.replyQueue, msg.ReplyQueue, sizeof req.replyQueue);
        req.cmd = msg.Cmd;
        req.netFnLun = msg.NetFnLun;
        req.origin = msg.Origin;
        req.length = msg.Length;
        memcpy(req.payload, msg.Payload, msg.Length < kRecordedPayload ? msg.Length : kRecordedPayload);
        // Stored before any reply goes out, so a client that has its answer finds its request
        // already counted.
        shared_->recorded.store(slot + 1);

        Reply reply;
        uint32_t next = shared_->nextScripted.load();
        if (next < shared_->scripted.load()) {
            // Used up before the noReply test, so a scripted silence takes up one request as well.
            shared_->nextScripted.store(next + 1);
            const Scripted &s = shared_->script[next % kScriptMax];
            if (s.noReply)
                continue;
            reply.assign(shared_->pool + s.at, shared_->pool + s.at + s.length);  // empty: a reply of Length 0
        } else if (responder) {
            reply = responder(req);
            if (reply.empty())
                continue;
        } else {
            reply = {0xC1};
        }

        // The reply is built in the request's own record, whose header goes back unchanged. A
        // responder must keep within Payload, the limit that script() enforces for scripted
        // replies.
        msg.Length = uint32_t(reply.size());
        if (!reply.empty())
            memcpy(msg.Payload, reply.data(), reply.size());
        // The queue name may fill its field without a NUL; the extra zero byte ends it.
        char path[sizeof msg.ReplyQueue + 1] = {};
        memcpy(path, msg.ReplyQueue, sizeof msg.ReplyQueue);
        int out = open(path, O_RDWR);
        if (out == -1)
            continue;
        PostMsg(&msg, out);
        close(out);
    }
}

void SimBmc::script(const Reply &reply)
{
    uint32_t n = shared_->scripted.load();
    Scripted &s = shared_->script[n % kScriptMax];
    if (reply.size() > IPMI_MSG_PAYLOAD_MAX)
        fail("a scripted reply longer than Payload");
    s.noReply = false;
    s.length = uint32_t(reply.size());
    // With 10 bytes left, a 12-byte reply goes to the front and those 10 stay unused.
    if (shared_->poolUsed + s.length > kScriptPoolBytes)
        shared_->poolUsed = 0;
    s.at = shared_->poolUsed;
    shared_->poolUsed += s.length;
    if (s.length)
        memcpy(shared_->pool + s.at, reply.data(), s.length);
    shared_->scripted.store(n + 1);
}

void SimBmc::scriptNoReply()
{
    uint32_t n = shared_->scripted.load();
    shared_->script[n % kScriptMax].noReply = true;
    shared_->scripted.store(n + 1);
}

void SimBmc::dropScript()
{
    shared_->nextScripted.store(shared_->scripted.load());
}

size_t SimBmc::requestCount() const
{
    return shared_->recorded.load();
}

Request SimBmc::request(size_t i) const
{
    // i counts from the last clearRequests(), and only the newest kRecordedMax requests can still
    // be read.
    return shared_->requests[i % kRecordedMax];
}

void SimBmc::clearRequests()
{
    shared_->recorded.store(0);
}

}  // namespace hrxdoubles
