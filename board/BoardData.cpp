// The board's files, made from the repository's text data at start.
#include "BoardData.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "hrxipmi/bytes.h"
#include "hrxipmi/pmchecksum.h"

namespace hrxboard {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSelRecord = 16;
constexpr size_t kFruSize = 256;
constexpr const char *kEngineMc = "0x20";

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "hrx-board prepare: %s\n", what.c_str());
    exit(1);
}

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const void *data, size_t size, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A failing fclose counts as a failed write too, because buffered bytes may reach the file
    // only then.
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        fail("cannot write " + path);
    chmod(path.c_str(), mode);
}

// Bytes in the data files' notation: hex bytes, "text" for its
// characters, @N to move to byte N, # to the end of the line a comment.
Bytes parseBytes(const std::string &path)
{
    const std::string text = readText(path);
    Bytes out;
    size_t at = 0;
    // Writes at the cursor and moves it on. If @N has moved the cursor past the end, the gap fills
    // with zeros: "@4 AA" in an empty file gives 00 00 00 00 AA. Moving back overwrites earlier
    // bytes, and an @N with no byte after it adds nothing.
    auto put = [&](uint8_t b) {
        if (out.size() <= at)
            out.resize(at + 1);
        out[at++] = b;
    };
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                i++;
        } else if (c == '"') {
            // There are no escapes inside the quotes, and a # or a line break there is data.
            size_t end = text.find('"', i + 1);
            if (end == std::string::npos)
                fail(path + ": text without its closing quote");
            for (size_t k = i + 1; k < end; k++)
                put(uint8_t(text[k]));
            i = end + 1;
        } else {
            // A word ends at white space or #, so a comment may directly follow a byte. A quote
            // doesn't end it: text written right after a byte, with no space, becomes part of the
            // word and is refused.
            size_t end = i;
            while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) && text[end] != '#')
                end++;
            const std::string word = text.substr(i, end - i);
            char *rest = nullptr;
            if (word[0] == '@') {
                at = strtoul(word.c_str() + 1, &rest, 0);
            } else {
                unsigned long b = strtoul(word.c_str(), &rest, 16);
                // Exactly two characters are required, so "5" and "0x41" are refused by clearing
                // rest. "4G" passes here, but strtoul stops at the G and the check below rejects
                // it.
                if (word.size() != 2 || b > 0xFF)
                    rest = nullptr;
                else
                    put(uint8_t(b));
            }
            if (!rest || *rest)
                fail(path + ": \"" + word + "\" is neither a hex byte, \"text\" nor @offset");
            i = end;
        }
    }
    return out;
}

// Each byte brings its own leading space, so callers append the list straight after a word: 01 AB
// becomes " 0x01 0xab".
std::string hexList(const uint8_t *p, size_t n)
{
    std::string s;
    char b[8];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, " 0x%02x", p[i]);
        s += b;
    }
    return s;
}

std::string sdrLines(const Bytes &sdrs)
{
    std::string lines;
    for (size_t at = 0; at < sdrs.size();) {
        // Byte 4 counts what follows the five-byte header, so 0x30 there means a record of 5 + 48
        // = 53 bytes. The first test must come first: it makes sure that byte 4 exists before the
        // second reads it.
        if (at + 5 > sdrs.size() || at + 5 + sdrs[at + 4] > sdrs.size())
            fail("the SDR image ends inside a record");
        const size_t size = 5 + sdrs[at + 4];
        lines += std::string("main_sdr_add ") + kEngineMc + hexList(&sdrs[at], size) + "\n";
        at += size;
    }
    return lines;
}

std::string selLines(const Bytes &sel)
{
    if (sel.size() % kSelRecord)
        fail("the SEL is not a whole number of 16-byte records");
    std::string lines;
    // Bytes 0 and 1, the record ID in an IPMI SEL record, are left out, so each command carries 14
    // bytes.
    for (size_t at = 0; at < sel.size(); at += kSelRecord)
        lines += std::string("sel_add ") + kEngineMc + hexList(&sel[at + 2], kSelRecord - 2) + "\n";
    return lines;
}

std::string fruLine(const Bytes &fru)
{
    return std::string("mc_add_fru_data ") + kEngineMc + " 0 " + std::to_string(fru.size()) + " data" +
           hexList(fru.data(), fru.size()) + "\n";
}

std::string substitute(std::string text, const std::string &key, const std::string &value)
{
    // Searches until no key is left, so a template may hold a placeholder several times or not at
    // all.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace

// The line break is dropped. A file that is empty or can't be opened gives an empty string, not an
// error.
std::string readFirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

int prepareBoard(const BoardFiles &f)
{
    Bytes pm = parseBytes(f.dataDir + "/pmconfig.txt");
    if (pm.size() > NVR_PM_CONFIG_SIZE)
        fail("pmconfig.txt holds more than the configuration's 12270 bytes");
    pm.resize(NVR_PM_CONFIG_SIZE);
    hrxipmi::storeMsbFirst32(pm.data() + NVR_CHECKSUM_OFFSET, hrxipmi::pmConfigChecksum(pm.data(), pm.size()));
    writeFile("/conf/PMConfig.dat", pm.data(), pm.size());

    const std::string sdrText = readText(f.sdrImage);
    const Bytes sdrs(sdrText.begin(), sdrText.end());
    writeFile(f.sdrFile, sdrs.data(), sdrs.size());

    const Bytes sel = parseBytes(f.dataDir + "/sel.txt");
    writeFile("/conf/SEL.dat", sel.data(), sel.size());

    Bytes fru = parseBytes(f.dataDir + "/fru.txt");
    if (fru.size() > kFruSize)
        fail("fru.txt holds more than the FRU area's 256 bytes");
    fru.resize(kFruSize);

    std::string emu = readText(f.dataDir + "/board.emu.in");
    emu = substitute(emu, "@SDRS@", sdrLines(sdrs));
    emu = substitute(emu, "@SEL@", selLines(sel));
    emu = substitute(emu, "@FRU@", fruLine(fru));
    writeFile(f.stateDir + "/board.emu", emu.data(), emu.size());

    if (f.password.find('"') != std::string::npos || f.user.find('"') != std::string::npos)
        fail("the board's user and password can't hold a double quote");
    std::string lan = readText(f.dataDir + "/lan.conf.in");
    lan = substitute(lan, "@PORT@", std::to_string(f.port));
    lan = substitute(lan, "@BOARD@", f.dataDir);
    lan = substitute(lan, "@STATE@", f.stateDir);
    lan = substitute(lan, "@USER@", f.user);
    lan = substitute(lan, "@PASSWORD@", f.password);
    writeFile(f.stateDir + "/lan.conf", lan.data(), lan.size(), 0600);
    return 0;
}

}  // namespace hrxboard
