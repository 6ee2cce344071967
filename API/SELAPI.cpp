// System Event Log access: summary figures, the entry walk, adding and
// clearing, all through the message handler's storage commands, and the
// BMC's OEM reverse read.
#include "Bytes.h"
#include "IpmiRequest.h"
#include "hrxapi/sel.h"

namespace {

constexpr char kSource[] = "API/SELAPI";

enum : uint8_t {
    kCmdGetSelInfo = 0x40,
    kCmdGetSelAllocInfo = 0x41,
    kCmdReserveSel = 0x42,
    kCmdGetSelEntry = 0x43,
    kCmdAddSelEntry = 0x44,
    kCmdClearSel = 0x47,
    kCmdOemReadSelReverse = 0x72,
};

constexpr uint16_t kFailed = 0xFFFF;
constexpr uint16_t kFirstEntry = 0x0000;
// Completion code, then the two bytes of a reservation or record ID.
constexpr uint32_t kReplyWithId = 3;
constexpr uint32_t kEntryOffset = 3;
constexpr uint8_t kReadWholeEntry = 0xFF;
constexpr uint8_t kClearSignature[] = {'C', 'L', 'R'};
constexpr uint8_t kInitiateErase = 0xAA;

// Completion codes of the reverse read that still carry a valid
// response for the caller to judge.
enum : uint8_t {
    kCcCommandSpecific = 0x81,
    kCcParameterOutOfRange = 0xC9,
    kCcRecordNotPresent = 0xCB,
};

bool reserve(hrx::IpmiRequest &rq)
{
    return hrx::reserveInto(rq, hrx::kNetFnLunStorage, kCmdReserveSel);
}

uint16_t replyId(const hrx::IpmiRequest &rq)
{
    return hrx::wireValue(rq.reply() + 1);
}

enum class Failure { kNone, kReservation, kEntry };

struct WalkStep {
    uint16_t next;  // record ID of the entry that follows, kFailed on failure
    Failure failure;
};

// One step of the walk: a fresh reservation, then the entry recordId
// into *record.
WalkStep readEntry(uint16_t recordId, SELRecord *record)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdReserveSel);
    if (!reserve(rq))
        return {kFailed, Failure::kReservation};
    rq.prepare(hrx::kNetFnLunStorage, kCmdGetSelEntry);
    rq.setLength(2);
    uint8_t id[2];
    hrx::putWireValue(id, recordId);
    rq.append(id, sizeof id);
    rq.append(0x00);
    rq.append(kReadWholeEntry);
    rq.run();
    if (!rq.ok(kReplyWithId))
        return {kFailed, Failure::kEntry};
    rq.copyReply(record, sizeof *record, kEntryOffset);
    return {replyId(rq), Failure::kNone};
}

}  // namespace

uint16_t API_GetSELRepositoryInfo(SELRepositoryInfo *info)
{
    if (!hrx::queryInto(hrx::kNetFnLunStorage, kCmdGetSelInfo, info, sizeof *info)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get SEL repository information\n",
                             kSource, __LINE__);
        return kFailed;
    }
    return 0;
}

uint16_t API_GetSELAllocInfo(SELAllocInfo *info)
{
    if (!hrx::queryInto(hrx::kNetFnLunStorage, kCmdGetSelAllocInfo, info, sizeof *info)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get SEL allocation information\n",
                             kSource, __LINE__);
        return kFailed;
    }
    return 0;
}

uint16_t API_GetFirstSEL(SELRecord *record)
{
    const WalkStep step = readEntry(kFirstEntry, record);
    if (step.failure == Failure::kReservation)
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : API_GetFirstSEL - Reserve SEL failed\n",
                             kSource, __LINE__);
    else if (step.failure == Failure::kEntry)
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get first SEL Record\n", kSource, __LINE__);
    return step.next;
}

uint16_t API_GetNextSEL(uint16_t recordId, SELRecord *record)
{
    const WalkStep step = readEntry(recordId, record);
    if (step.failure == Failure::kReservation)
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : API_GetNextSEL - Reserve SEL failed\n",
                             kSource, __LINE__);
    else if (step.failure == Failure::kEntry)
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get next SEL Record\n", kSource, __LINE__);
    return step.next;
}

uint16_t API_AddSELRecord(const SELRecord *record)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdAddSelEntry);
    rq.append(record, sizeof *record);
    rq.run();
    if (!rq.ok(kReplyWithId)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to add SEL Record\n", kSource, __LINE__);
        return kFailed;
    }
    return replyId(rq);
}

uint16_t API_ClearSELRepository(void)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdReserveSel);
    if (!reserve(rq)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : API_ClearSELRepository - Reserver SEL failed\n",
                             kSource, __LINE__);
        return kFailed;
    }
    rq.prepare(hrx::kNetFnLunStorage, kCmdClearSel);
    rq.setLength(2);
    rq.append(kClearSignature, sizeof kClearSignature);
    rq.append(kInitiateErase);
    if (rq.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to Clear SEL repository\n", kSource, __LINE__);
        return kFailed;
    }
    return 0;
}

int32_t API_ReadSELReverse(const uint8_t *request, uint8_t *response)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunOem, kCmdOemReadSelReverse);
    rq.append(request, 6);
    const uint8_t cc = rq.run();
    // API_ExecuteCmd passes on no reply longer than Payload, which is
    // what the caller's buffer holds.
    const uint32_t length = rq.replyLength();
    rq.copyReply(response, length);
    switch (cc) {
    case hrx::kCcOk:
    case hrx::kCcReservationCancelled:
    case kCcRecordNotPresent:
    case kCcParameterOutOfRange:
    case kCcCommandSpecific:
        return int32_t(length);
    default:
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to Read SEL Record\n", kSource, __LINE__);
        return -1;
    }
}
