// led, beep and delay: the indicators and the blocking delay.
#include <sys/shm.h>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxapi/indicator.h"

namespace hrxtool {

namespace {

constexpr unsigned kLeds = 48;

// The requests live in BmcSharedMem, which the BMC core makes: without
// it every LED reads as off and a request reaches nobody.
void needBmcCore(const Command &c)
{
    // Size 0 and flags 0 look the segment up by its key without creating it, so the check itself
    // leaves nothing behind.
    if (shmget(BMC_SHM_KEY, 0, 0) == -1)
        c.fail("nothing done: BmcSharedMem is missing (is the BMC core running?)");
}

uint8_t ledArg(Command &c, size_t i)
{
    // The limit passed is the highest LED number, 47, which fits the byte it is narrowed to.
    return uint8_t(c.number(i, kLeds - 1));
}

void ledSet(Command &c)
{
    c.needArgs(2, 3);
    const uint8_t led = ledArg(c, 0);
    const uint16_t pattern = uint16_t(c.number(1, 0xFFFF));
    const uint16_t param = c.argCount() > 2 ? uint16_t(c.number(2, 0xFFFF)) : 0;
    // This comes after the arguments are parsed, so a bad argument is reported even when no BMC
    // core runs, and before the call that needs the segment.
    needBmcCore(c);
    if (c.call(Waits::kGlobalMutex, [&] { return API_GlowLED(led, pattern, param); }) != 0)
        c.fail("LED " + std::to_string(led) + " was not set");
    c.out().message("LED " + std::to_string(led) + (pattern ? " on, pattern " : " off, pattern ") +
                    Value::hex(pattern, 4).text + ", param " + Value::hex(param, 4).text);
}

Row ledRow(Command &c, uint8_t led)
{
    // Just the result 1 counts as on; every other value shows as false.
    const int on = c.call(Waits::kGlobalMutex, [&] { return API_GetLEDEnabled(led); });
    const int pattern = c.call(Waits::kGlobalMutex, [&] { return API_GetLEDPattern(led); });
    return {Value::integer(led), Value::flag(on == 1), Value::hex(unsigned(pattern), 4)};
}

const std::vector<Column> kLedColumns = {{"led", "LED"}, {"on", "On"}, {"pattern", "Pattern"}};

// Both led get and led list end here, so their columns stay the same, and under JSON a single LED
// is still an array, of one object.
void ledTable(Command &c, std::vector<Row> rows)
{
    c.out().table(kLedColumns, std::move(rows));
}

void ledGet(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t led = ledArg(c, 0);
    needBmcCore(c);
    ledTable(c, {ledRow(c, led)});
}

void ledList(Command &c)
{
    c.needArgs(0, 0);
    needBmcCore(c);
    std::vector<Row> rows;
    for (unsigned led = 0; led < kLeds; led++)
        rows.push_back(ledRow(c, uint8_t(led)));
    ledTable(c, std::move(rows));
}

void beep(Command &c)
{
    c.needArgs(1, 2);
    const uint16_t pattern = uint16_t(c.number(0, 0xFFFF));
    const uint8_t param = c.argCount() > 1 ? uint8_t(c.number(1, 0xFF)) : 0;
    needBmcCore(c);
    // A result of 0 tells that the request was left, not that anything sounded, so the message
    // says "requested".
    if (c.call(Waits::kGlobalMutex, [&] { return API_GenerateBeep(pattern, param); }) != 0)
        c.fail("the beep request was not left");
    c.out().message("beep " + Value::hex(pattern, 4).text + ", " + Value::hex(param, 2).text + " requested");
}

void delay(Command &c)
{
    c.needArgs(3, 3);
    const uint8_t h = uint8_t(c.number(0, 0xFF)), m = uint8_t(c.number(1, 0xFF)), s = uint8_t(c.number(2, 0xFF));
    c.call(Waits::kNothing, [&] { return API_OSTimeDelayHMSM(h, m, s); });
    // The arguments 1 2 3 give 3600 + 120 + 3 = 3723. The largest sum, from three times 255, is
    // 933555 and fits an unsigned int.
    c.out().message("waited " + std::to_string(3600u * h + 60u * m + s) + " s");
}

}  // namespace

// The handlers are local to this source and are reached through this table, so a new command needs
// a row here. The second name is empty for commands of a single word, beep and delay.
std::vector<Subcommand> miscCommands()
{
    return {
        {"led", "set", "LED PATTERN [PARAM]", "leaves an LED request for the BMC core (LED 0 to 47)", ledSet},
        {"led", "get", "LED", "an LED's request as it stands", ledGet},
        {"led", "list", "", "every LED's request", ledList},
        {"beep", "", "PATTERN [PARAM]", "leaves a beep request for the BMC core", beep},
        {"delay", "", "HOURS MINUTES SECONDS", "waits (API_OSTimeDelayHMSM)", delay},
    };
}

}  // namespace hrxtool
