// System Event Log access: summary figures, the entry walk, adding and
// clearing, all through the message handler's storage commands, and the
// BMC's OEM reverse read.
#include "IpmiRequest.h"
#include "LogLine.h"
#include "hrxapi/sel.h"
#include "hrxipmi/bytes.h"

namespace {

using hrxapi::IpmiRequest;

constexpr char kSource[] = "API/SELAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine infoFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get SEL repository information\n"};
    hrxshared::LogLine allocFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get SEL allocation information\n"};
    hrxshared::LogLine firstReserveFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : API_GetFirstSEL - Reserve SEL failed\n"};
    hrxshared::LogLine firstFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get first SEL Record\n"};
    hrxshared::LogLine nextReserveFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : API_GetNextSEL - Reserve SEL failed\n"};
    hrxshared::LogLine nextFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to get next SEL Record\n"};
    hrxshared::LogLine addFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to add SEL Record\n"};
    hrxshared::LogLine clearReserveFailed{DBG_CMD_FAILURE,
                                          "[%s:%d]SELAPI : API_ClearSELRepository - Reserver SEL failed\n"};
    hrxshared::LogLine clearFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to Clear SEL repository\n"};
    hrxshared::LogLine reverseFailed{DBG_CMD_FAILURE, "[%s:%d]SELAPI : Failed to Read SEL Record\n"};
} kLog;

constexpr uint16_t kFailed = 0xFFFF;
constexpr uint16_t kFirstEntry = 0x0000;
// A Get SEL Entry reply: completion code, next record ID, the entry.
constexpr uint32_t kEntryOffset = 3;

uint16_t replyId(const IpmiRequest &req)
{
    return hrxipmi::wireValue(req.reply() + 1);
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
    IpmiRequest req;
    if (!req.reserve(hrxipmi::kCmdReserveSel, hrxipmi::kCmdGetSelEntry))
        return {kFailed, Failure::kReservation};
    req.appendWireValue(recordId);
    req.append(0x00);
    req.append(hrxipmi::kReadWholeRecord);
    if (!req.run(hrxapi::kReplyWithId))
        return {kFailed, Failure::kEntry};
    req.copyReply(record, sizeof *record, kEntryOffset);
    return {replyId(req), Failure::kNone};
}

}  // namespace

uint16_t API_GetSELRepositoryInfo(SELRepositoryInfo *info)
{
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSelInfo, info, sizeof *info)) {
        HRX_LOG(kLog.infoFailed);
        return kFailed;
    }
    return 0;
}

uint16_t API_GetSELAllocInfo(SELAllocInfo *info)
{
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSelAllocInfo, info, sizeof *info)) {
        HRX_LOG(kLog.allocFailed);
        return kFailed;
    }
    return 0;
}

// The walk functions differ in their first entry and log lines alone:
// API_GetNextSEL reads the entry that its caller names, API_GetFirstSEL the first.
uint16_t API_GetFirstSEL(SELRecord *record)
{
    const WalkStep step = readEntry(kFirstEntry, record);
    if (step.failure != Failure::kNone)
        HRX_LOG(step.failure == Failure::kReservation ? kLog.firstReserveFailed : kLog.firstFailed);
    return step.next;
}

uint16_t API_GetNextSEL(uint16_t recordId, SELRecord *record)
{
    const WalkStep step = readEntry(recordId, record);
    if (step.failure != Failure::kNone)
        HRX_LOG(step.failure == Failure::kReservation ? kLog.nextReserveFailed : kLog.nextFailed);
    return step.next;
}

uint16_t API_AddSELRecord(const SELRecord *record)
{
    IpmiRequest req(hrxipmi::kCmdAddSelEntry);
    req.append(record, sizeof *record);
    if (!req.run(hrxapi::kReplyWithId)) {
        HRX_LOG(kLog.addFailed);
        return kFailed;
    }
    return replyId(req);
}

uint16_t API_ClearSELRepository(void)
{
    IpmiRequest req;
    if (!req.reserve(hrxipmi::kCmdReserveSel, hrxipmi::kCmdClearSel)) {
        HRX_LOG(kLog.clearReserveFailed);
        return kFailed;
    }
    req.append(hrxipmi::kClearConfirmation, sizeof hrxipmi::kClearConfirmation);
    req.append(hrxipmi::kInitiateErase);
    if (!req.run()) {
        HRX_LOG(kLog.clearFailed);
        return kFailed;
    }
    return 0;
}

int32_t API_ReadSELReverse(const uint8_t *request, uint8_t *response)
{
    IpmiRequest req(hrxipmi::kCmdOemReadSelReverse);
    req.append(request, 6);
    req.run();
    // API_ExecuteCmd passes on no reply longer than Payload, which is
    // what the caller's buffer holds.
    const uint32_t length = req.replyLength();
    req.copyReply(response, length);
    // The completion codes that still carry a valid response for the
    // caller to judge.
    switch (req.completionCode()) {
    case hrxipmi::kCcOk:
    case hrxipmi::kCcReservationCancelled:
    case hrxipmi::kCcRecordNotPresent:
    case hrxipmi::kCcParameterOutOfRange:
    case hrxipmi::kCcCommandSpecific: return int32_t(length);
    default: HRX_LOG(kLog.reverseFailed); return -1;
    }
}
