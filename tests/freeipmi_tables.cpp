// libhrxdecode's IPMI tables (the console tool's) against libfreeipmi's, on the build
// machine (the demo board's bridge links libfreeipmi; the tool does not,
// so that it runs on a board without it): sensor types, units and
// completion codes name what libfreeipmi names, in the same words or
// fewer; the event texts are IPMI's, word for word.
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include <freeipmi/freeipmi.h>
#include <gtest/gtest.h>

#include "hrxdecode.h"

namespace {

// Splits at whatever is not a letter or digit and lowers the case, so "Slot/Connector" gives
// "connector" and "slot". Order and repeats are lost in the set.
std::set<std::string> words(const std::string &text)
{
    std::set<std::string> out;
    std::string w;
    // The added space closes the last word, which would otherwise never be inserted.
    for (char c : text + " ") {
        if (isalnum(static_cast<unsigned char>(c))) {
            w += char(tolower(static_cast<unsigned char>(c)));
        } else if (!w.empty()) {
            out.insert(w);
            w.clear();
        }
    }
    return out;
}

// Every word of ours is one of theirs.
::testing::AssertionResult sameName(const char *ours, const std::string &theirs)
{
    // Comes before words(), because a std::string can't be built from a null pointer.
    if (!ours)
        return ::testing::AssertionFailure() << "the tool has no name for \"" << theirs << "\"";
    const std::set<std::string> all = words(theirs);
    for (const std::string &w : words(ours))
        if (!all.count(w))
            return ::testing::AssertionFailure() << "\"" << ours << "\" is not \"" << theirs << "\"";
    return ::testing::AssertionSuccess();
}

TEST(ToolTablesAgainstFreeipmi, SensorTypes)
{
    // Starts at 1, so type 0 is not compared. The code itself is the index into libfreeipmi's
    // table.
    for (unsigned t = 1; t <= IPMI_SENSOR_TYPE_FRU_STATE; t++)
        EXPECT_TRUE(sameName(hrxdecode_sensor_type_name(uint8_t(t)), ipmi_sensor_types[t])) << "type " << t;
    // One code past libfreeipmi's last type must have no name, so the decoder's table can't run on
    // unnoticed.
    EXPECT_EQ(hrxdecode_sensor_type_name(IPMI_SENSOR_TYPE_FRU_STATE + 1), nullptr);
}

TEST(ToolTablesAgainstFreeipmi, Units)
{
    for (unsigned u = 0; u <= IPMI_SENSOR_UNIT_GRAMS; u++)
        EXPECT_TRUE(sameName(hrxdecode_unit_name(uint8_t(u)), ipmi_sensor_units[u])) << "unit " << u;
    EXPECT_EQ(hrxdecode_unit_name(IPMI_SENSOR_UNIT_GRAMS + 1), nullptr);
}

TEST(ToolTablesAgainstFreeipmi, CompletionCodes)
{
    for (unsigned cc = 0xC0; cc <= 0xD6; cc++) {
        char theirs[512];
        // The command and network function are needed because some completion codes depend on
        // them. Those from 0xC0 up are generic, so Get Device ID stands for any command.
        ASSERT_EQ(ipmi_completion_code_strerror_r(IPMI_CMD_GET_DEVICE_ID, IPMI_NET_FN_APP_RQ, uint8_t(cc), theirs,
                                                  sizeof theirs),
                  0);
        EXPECT_TRUE(sameName(hrxdecode_completion_code_name(uint8_t(cc)), theirs)) << std::hex << cc;
    }
}

// Checks both directions: a text must exist on both sides or on neither, and then match exactly.
// The first loop covers the generic event types, the second the sensor-specific ones under 0x6F,
// where the sensor type selects the text.
TEST(ToolTablesAgainstFreeipmi, EventTexts)
{
    char theirs[512];
    unsigned compared = 0;
    for (unsigned type = 0x01; type <= 0x0C; type++)
        for (unsigned offset = 0; offset < 16; offset++) {
            const bool known = ipmi_get_generic_event_message(uint8_t(type), offset, theirs, sizeof theirs) > 0;
            const char *ours = hrxdecode_event_text(uint8_t(type), 0, uint8_t(offset));
            EXPECT_EQ(ours != nullptr, known) << "event/reading type " << type << " offset " << offset;
            if (ours && known) {
                EXPECT_STREQ(ours, theirs);
                compared++;
            }
        }
    for (unsigned type = 0x00; type <= 0x2C; type++)
        for (unsigned offset = 0; offset < 16; offset++) {
            const bool known = ipmi_get_sensor_type_message(uint8_t(type), offset, theirs, sizeof theirs) > 0;
            const char *ours = hrxdecode_event_text(0x6F, uint8_t(type), uint8_t(offset));
            EXPECT_EQ(ours != nullptr, known) << "sensor type " << type << " offset " << offset;
            if (ours && known) {
                EXPECT_STREQ(ours, theirs);
                compared++;
            }
        }
    // Two sides that know nothing would agree everywhere, so a minimum is asked for. The first
    // loop has only 12 * 16 = 192 pairs, so the total can't be reached without sensor-specific
    // texts.
    EXPECT_GT(compared, 200u);
}

}  // namespace
