/*
 * Turns one command line into one run of a subcommand and an exit status. The options and words
 * are parsed first, then the words are matched against the table that the families' functions
 * supply, and the match runs on a Command that writes to an Output. Version, help and wrong
 * command lines return before the environment or the Command class's static settings are touched.
 * From there on HRX_DEBUG, the reply observer and the trace are process-wide state, set before the
 * run and put back after it, so that hrxTool can be called repeatedly in one process. Usage errors
 * go through usageFailure, and a command's own failures arrive as a Failure exception.
 */
#include "Tool.h"

#include <dlfcn.h>
#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "Families.h"
#include "hrxapi/core.h"

#ifndef HRX_TOOL_VERSION
#define HRX_TOOL_VERSION "unknown"
#endif

namespace hrxtool {

namespace {

// In milliseconds; the "default 3" in the --timeout help text below is the same value in seconds
// and has to change with it.
constexpr unsigned kDefaultTimeoutMs = 3000;
// The board's /var/run is a tmpfs.
constexpr char kDefaultCacheDir[] = "/var/run/hrx";

// Commands keep the order of kFamilies and, within a family, of its own list; the help prints them
// in that order.
std::vector<Subcommand> allCommands()
{
    std::vector<Subcommand> all;
    for (auto family : kFamilies) {
        auto commands = family();
        all.insert(all.end(), commands.begin(), commands.end());
    }
    return all;
}

const char kOptions[] =
    "Options (before or after the command; -- ends them):\n"
    "  --json              one JSON value instead of aligned text\n"
    "  --timeout SECONDS   time limit of each library call: 0.001 to 3600, 0 for none (default 3)\n"
    "                      A limit shorter than the message handler's own can leave its late\n"
    "                      reply behind; the next caller's exchange drops it as stale.\n"
    "  --debug             show the library's debug output too\n"
    "  --trace             every exchange on standard error: request and reply bytes, length,\n"
    "                      completion code, time, route\n"
    "  --force             nvr flush: flush an all-zero PM configuration image;\n"
    "                      sdr dump: replace a FILE that is there\n"
    "  --no-cache          read the SDR repository itself, not the cache (HRX_CACHE_DIR,\n"
    "                      default /var/run/hrx; set empty: no cache)\n"
    "  --help, -h          this help; hrx help FAMILY or hrx FAMILY --help: the family's commands\n"
    "  --version           the tool's and the library's versions\n"
    "Numbers are decimal or 0x hex; BYTES are hex, 0x optional (raw: every number as\n"
    "ipmitool reads it: 0x hex, 0 octal or decimal); record IDs, offsets and sizes are IPMI's.\n"
    "Exit status: 0 success, 1 a failure the tool reports, 2 a wrong command line,\n"
    "3 no answer (the tool's limit, the message handler's: completion code 0xc3, or a request\n"
    "that nothing answered: the handler's host went away),\n"
    "4 nvr verify: the data is the NVR image's but its checksum is stale.\n";

// A family of one command has an empty name, and a command without arguments an empty usage; each
// then drops its space too, so that sensor's list gives "hrx sensor list" with nothing trailing.
std::string commandLine(const Subcommand &c)
{
    return std::string("hrx ") + c.family + (*c.name ? " " : "") + c.name + (*c.usage ? " " : "") + c.usage;
}

// The command lines; with their help lines below them when details.
void printCommands(FILE *f, const std::vector<Subcommand> &commands, const char *family, bool details)
{
    // A null family prints them all. The help text is passed in both cases: the short format has
    // no place for it, and printf ignores surplus arguments.
    for (const Subcommand &c : commands)
        if (!family || !strcmp(c.family, family))
            fprintf(f, details ? "  %s\n      %s\n" : "  %s\n", commandLine(c).c_str(), c.help);
}

void printUsage(FILE *f, const std::vector<Subcommand> &commands)
{
    fprintf(f, "usage: hrx [OPTION]... FAMILY [COMMAND] [ARG]...\n%s", kOptions);
    printCommands(f, commands, nullptr, false);
}

bool isFamily(const std::vector<Subcommand> &commands, const std::string &name)
{
    for (const Subcommand &c : commands)
        if (name == c.family)
            return true;
    return false;
}

// The version of the libHRXAPI that this process runs: its file's name
// after ".so." (libHRXAPI.so.1 links to libHRXAPI.so.1.0.0).
std::string libraryVersion()
{
    Dl_info info;
    // Looks up the loaded object that holds the address of API_ExecuteCmd, so the answer comes
    // from the running process and not from a search of the library path.
    if (!dladdr(reinterpret_cast<void *>(&API_ExecuteCmd), &info) || !info.dli_fname)
        return "unknown";
    // Resolves the links to the file with the full version in its name. When realpath fails it
    // returns null: the unresolved name is used instead, and free accepts the null.
    char *path = realpath(info.dli_fname, nullptr);
    std::string name = path ? path : info.dli_fname;
    free(path);
    // The last ".so." counts, in case a directory's name has one too; skipping its 4 characters
    // leaves "1.0.0" of "libHRXAPI.so.1.0.0".
    const size_t at = name.rfind(".so.");
    return at == std::string::npos ? "unknown" : name.substr(at + 4);
}

bool digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "--timeout" seconds: 0 (none), or 0.001 to 3600 with at most three
// decimals; nothing else (no sign, space, hex, exponent or empty value).
bool parseTimeout(const std::string &s, unsigned &ms)
{
    // Without a dot, substr takes the whole string and the fraction becomes "0". "1." and ".5" are
    // refused, because digits() wants at least one digit on each side of a dot.
    const size_t dot = s.find('.');
    const std::string whole = s.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "0" : s.substr(dot + 1);
    unsigned long seconds = 0, thousandths = 0;
    if (!digits(whole) || !digits(fraction) || fraction.size() > 3 || !parseNumber(whole, 3600, seconds))
        return false;
    // Padding on the right makes the fraction thousandths: "1.5" gives "500" and so 1500 ms,
    // "1.05" gives "050" and 1050 ms. Three digits can't exceed 999, so the next call's result
    // needs no check.
    fraction.resize(3, '0');
    parseNumber(fraction, 999, thousandths);
    // The whole part alone may be 3600, so "3600.001" is caught only here, as 3600001. The
    // caller's ms is written only once every check has passed.
    if (seconds * 1000 + thousandths > 3600000)
        return false;
    ms = unsigned(seconds * 1000 + thousandths);
    return true;
}

struct Options {
    bool json = false, debug = false, force = false, help = false, version = false, noCache = false, trace = false;
    unsigned timeoutMs = kDefaultTimeoutMs;
    std::vector<std::string> words;  // what is not an option
};

// These start at 256 to stay clear of the characters that getopt_long returns as well. They must
// keep the order of kLongOptions, which parseOptions indexes with c - kJson to get the option's
// name.
enum LongOption { kJson = 256, kDebug, kForce, kHelp, kVersion, kTimeout, kNoCache, kTrace };

const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"debug", no_argument, nullptr, kDebug},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"timeout", required_argument, nullptr, kTimeout},
    {"no-cache", no_argument, nullptr, kNoCache},
    {"trace", no_argument, nullptr, kTrace},
    {nullptr, 0, nullptr, 0},
};

// getopt_long takes a unique prefix of a long option ("--js"); the
// tool takes options by their whole names only.
bool wholeName(const char *given, const char *name)
{
    // The name must be followed by the end or by "=", so "--timeout=5" passes while "--time=5",
    // which getopt_long would accept as a prefix, does not.
    const size_t n = strlen(name);
    return strncmp(given, "--", 2) == 0 && strncmp(given + 2, name, n) == 0 &&
           (given[2 + n] == 0 || given[2 + n] == '=');
}

// Options go anywhere before "--"; the rest are the command's words, in
// their order ("-" first in the option string: getopt_long hands each
// word over as it comes, whatever POSIXLY_CORRECT says).
bool parseOptions(int argc, char **argv, Options &o, FILE *err)
{
    // Silences getopt_long's own messages; the ones printed below take their place.
    opterr = 0;
    optind = 0;  // a fresh scan on every call (the tests call the tool many times)
    for (;;) {
        // The argument that getopt_long is about to read, noted before the call because the call
        // moves optind on. On the first pass optind is still 0, which stands for index 1.
        const int at = optind ? optind : 1;
        const int c = getopt_long(argc, argv, "-h", kLongOptions, nullptr);
        if (c == -1)
            break;
        const char *given = argv[at < argc ? at : argc - 1];
        if (c >= kJson && !wholeName(given, kLongOptions[c - kJson].name)) {
            fprintf(err, "hrx: unknown option %s; hrx --help lists them\n", given);
            return false;
        }
        switch (c) {
        // With the leading "-" in the option string, 1 is the code for a word that is no option,
        // and optarg points to it.
        case 1: o.words.push_back(optarg); break;
        case kJson: o.json = true; break;
        case kDebug: o.debug = true; break;
        case kForce: o.force = true; break;
        case 'h':
        case kHelp: o.help = true; break;
        case kVersion: o.version = true; break;
        case kNoCache: o.noCache = true; break;
        case kTrace: o.trace = true; break;
        case kTimeout:
            if (!parseTimeout(optarg, o.timeoutMs)) {
                fprintf(err,
                        "hrx: --timeout takes seconds: 0.001 to 3600 (three decimals at most), or 0 for "
                        "none, not \"%s\"\n",
                        optarg);
                return false;
            }
            break;
        case ':':
        case '?':
            // For a long option that lacks its argument, optopt holds the option's value from the
            // table; this tells a bare "--timeout" at the end of the line from an unknown option.
            if (optopt == kTimeout)
                fprintf(err, "hrx: --timeout needs SECONDS\n");
            else
                fprintf(err, "hrx: unknown option %s; hrx --help lists them\n", given);
            return false;
        }
    }
    // What follows "--" is taken as words even when it starts with a dash.
    for (int i = optind; i < argc; i++)
        o.words.push_back(argv[i]);
    return true;
}

// --json anywhere before "--", for the failures that come before the
// options are all read.
bool asksForJson(int argc, char **argv)
{
    // Reads argv itself because parseOptions stops at the first bad option: in "hrx --bogus
    // --json" it never gets to --json.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (!strcmp(argv[i], "--json"))
            return true;
    return false;
}

// Under --json a wrong command line is an error object too: what the
// tool wrote to standard error, its first line as the message.
int usageFailure(FILE *out, bool json, const std::string &errText)
{
    // Without --json nothing is printed here, since the caller has already written the message to
    // standard error. With it, "hrx: " is cut from the first line, and the later lines are left
    // out of the object.
    if (json) {
        Output o;
        const std::string line = errText.substr(0, errText.find('\n'));
        o.error(-1, line.rfind("hrx: ", 0) == 0 ? line.substr(5) : line, kExitUsage);
        o.render(out, true);
    }
    return kExitUsage;
}

// Standard error's text, kept for the error object.
class ErrText {
public:
    explicit ErrText(FILE *err) : err_(err) {}
    void operator()(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Each message is formatted once, so the stream and the kept text get the same characters,
        // both cut at 511. The stream stays the caller's to close.
        char b[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(b, sizeof b, format, ap);
        va_end(ap);
        text += b;
        fputs(b, err_);
    }
    std::string text;

private:
    FILE *err_;
};

}  // namespace

int hrxTool(int argc, char **argv, FILE *out, FILE *err)
{
    const std::vector<Subcommand> commands = allCommands();
    Options o;
    // Collects the messages of parseOptions so that they can go both to err and into the error
    // object. When no temporary file can be made they go straight to err, and the text kept for
    // the object stays empty.
    FILE *said = tmpfile();
    if (!parseOptions(argc, argv, o, said ? said : err)) {
        std::string text;
        if (said) {
            // A stream that was written to must be repositioned before it is read.
            rewind(said);
            char b[512];
            while (fgets(b, sizeof b, said))
                text += b;
            fclose(said);
            fputs(text.c_str(), err);
        }
        return usageFailure(out, asksForJson(argc, argv), text);
    }
    if (said)
        fclose(said);
    // Comes before help and the words, so --version wins over both.
    if (o.version) {
        fprintf(out, "hrx %s (libHRXAPI %s)\n", HRX_TOOL_VERSION, libraryVersion().c_str());
        return kExitOk;
    }
    std::vector<std::string> &w = o.words;
    // "help [FAMILY]" is "[FAMILY] --help".
    if (!w.empty() && w[0] == "help") {
        w.erase(w.begin());
        o.help = true;
    }
    ErrText report(err);
    // The same usage text is an answer on standard output when help was asked for, and an error on
    // standard error when the command line was just empty.
    if (w.empty()) {
        if (o.help) {
            printUsage(out, commands);
            return kExitOk;
        }
        printUsage(err, commands);
        return usageFailure(out, o.json, "usage: hrx [OPTION]... FAMILY [COMMAND] [ARG]...");
    }
    if (!isFamily(commands, w[0])) {
        report("hrx: no family \"%s\"; hrx --help lists them\n", w[0].c_str());
        return usageFailure(out, o.json, report.text);
    }
    // "FAMILY COMMAND ARGS", or "FAMILY ARGS" for a family of one command.
    const Subcommand *found = nullptr;
    // Index of the first word that is an argument: 2 after "sensor get", 1 for a family whose only
    // command has no name.
    size_t first = 2;
    for (const Subcommand &c : commands) {
        if (w[0] != c.family)
            continue;
        if (!*c.name) {
            found = &c;
            first = 1;
        } else if (w.size() > 1 && w[1] == c.name) {
            found = &c;
        }
    }
    // "hrx sensor --help" lists the family. A family with a nameless command has already found it
    // from the one word, and goes on to that command's own usage below.
    if (o.help && w.size() == 1 && !(found && !*found->name)) {
        printCommands(out, commands, w[0].c_str(), true);
        return kExitOk;
    }
    if (!found) {
        if (w.size() > 1)
            report("hrx: %s: no command \"%s\"; its commands:\n", w[0].c_str(), w[1].c_str());
        else
            report("hrx: %s: which command? Its commands:\n", w[0].c_str());
        printCommands(err, commands, w[0].c_str(), true);
        return usageFailure(out, o.json, report.text);
    }
    if (o.help) {
        fprintf(out, "usage: %s\n  %s\n", commandLine(*found).c_str(), found->help);
        return kExitOk;
    }
    // A --force that the command would not use is refused, not silently ignored.
    if (o.force && !found->takesForce) {
        report("hrx: %s%s%s takes no --force\n", found->family, *found->name ? " " : "", found->name);
        return usageFailure(out, o.json, report.text);
    }

    // The library's own failure lines would only repeat the one line
    // that the tool prints.
    const char *previousDebug = getenv("HRX_DEBUG");
    // A copy, because the setenv below may invalidate the string that getenv returned; after that
    // the pointer only tells whether the variable was set.
    const std::string savedDebug = previousDebug ? previousDebug : "";
    if (!o.debug)
        setenv("HRX_DEBUG", "off", 1);
    Command::observeReplies(true);
    Command::trace(o.trace ? err : nullptr);

    Output output;
    int status = kExitOk;
    try {
        // The words from first on exist, possibly none: a named command was matched with at least
        // two words, a nameless one with at least one.
        Command command(*found, std::vector<std::string>(w.begin() + long(first), w.end()), output, o.timeoutMs,
                        fileno(err), !o.debug, o.force);
        const char *cacheDir = getenv("HRX_CACHE_DIR");
        // An empty directory turns the cache off, so --no-cache and an HRX_CACHE_DIR set empty
        // come to the same thing; only an unset variable gives the default.
        command.useCache(o.noCache ? "" : cacheDir ? cacheDir : kDefaultCacheDir);
        found->run(command);
        output.render(out, o.json);
    } catch (const Failure &f) {
        // The Output is declared outside the try block, so what the command put in it before
        // failing is still there when the error is added: the sensor read test, for one, fills in
        // its table and then fails.
        output.error(f.completionCode, f.text, f.status);
        output.render(out, o.json);
        // A text that starts with "usage:" is printed as it is; others get the tool's name in
        // front.
        fprintf(err, f.text.rfind("usage:", 0) == 0 ? "%s\n" : "hrx: %s\n", f.text.c_str());
        status = f.status;
    }
    fflush(out);
    Command::trace(nullptr);
    Command::observeReplies(false);
    if (!o.debug) {
        // Unset and set to empty are kept apart: a variable that was not there before is removed
        // again, not left empty.
        if (previousDebug)
            setenv("HRX_DEBUG", savedDebug.c_str(), 1);
        else
            unsetenv("HRX_DEBUG");
    }
    return status;
}

}  // namespace hrxtool
