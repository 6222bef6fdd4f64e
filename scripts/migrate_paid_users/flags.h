#pragma once
// The command line of migrate_paid_users: its options, the parser's rules and texts, and
// the tool's own usage text. Everything here is pure: nothing is printed and the process is
// never ended, so the caller (the entry point) decides what reaches the console and tests can
// drive every case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mig {

// Connections on each server without -parallel: one for each of the seven member lists and
// one more, as the server allows.
inline constexpr int defaultParallel = 8;

struct Options {
    std::string srcDSN;
    std::string dstDSN;
    bool clean = false;
    bool dryRun = false;
    // Beside the four options every run knows: without them a run reads as it always has.
    bool verify = false;   // check the target before writing and read back what was written
    bool version = false;  // print the version and the commit, and end
    // The most connections a step opens on each server at once; 0: chosen from the servers.
    int parallel = 0;  // 0: defaultParallel

    bool operator==(const Options&) const = default;
};

struct ParsedCommandLine {
    Options options;
    // Set when the process must end right after parsing: 0 for a help request, 2 for an
    // option error. Unset when the run goes on (even with empty data source names).
    std::optional<int> exitStatus;
    // What to write to standard error before ending: the error line followed by the generated
    // usage, or the generated usage alone for help. Empty when the run goes on.
    std::string stderrText;
};

// Parses `args`, where args[0] is the program name as started (shown in "Usage of %s:").
// Options may use one or two dashes; parsing stops at the first non-option argument (a lone
// "-" counts as one) or after "--", and the rest is ignored.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// One option as the parser declares it, for the texts made from the option table: its name,
// the kind of value it takes ("string", "int"; empty for a switch) and its help text.
struct OptionHelp {
    std::string_view name;
    std::string_view valueKind;
    std::string_view help;
};

// Every option, alphabetically: the generated usage's order. The manual page is made from it.
std::vector<OptionHelp> optionTable();

// "Usage of <program>:" and two lines per option, alphabetically.
std::string generatedUsage(const std::string& program);

// The thirteen lines printed on standard output (then exit status 1) when -src or -dst is
// empty after parsing.
std::string toolUsageText();

}  // namespace mig
