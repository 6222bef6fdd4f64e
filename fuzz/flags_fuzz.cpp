// The command-line parser: any argument list ends in exactly one of three ways, each with the
// texts that belong to it, and the options of a run that goes on survive being written out
// again as "-name=value" arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "scripts/migrate_paid_users/flags.h"

namespace {

// Arguments are the input's pieces between NUL bytes; the first is the program name.
std::vector<std::string> argsOf(std::string_view data) {
    std::vector<std::string> args;
    for (;;) {
        const size_t nul = data.find('\0');
        args.emplace_back(data.substr(0, nul));
        if (nul == std::string_view::npos) return args;
        data.remove_prefix(nul + 1);
    }
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += mig::fuzz::shown(a) + " ";
    return out;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::vector<std::string> args =
        argsOf(std::string_view(reinterpret_cast<const char*>(bytes), size));
    const std::string& program = args[0];
    const std::string usage = mig::generatedUsage(program);
    const mig::ParsedCommandLine r = mig::parseCommandLine(args);
    const std::string what = joined(args);

    const mig::ParsedCommandLine again = mig::parseCommandLine(args);
    MIG_FUZZ_CHECK(again.options == r.options && again.exitStatus == r.exitStatus &&
                       again.stderrText == r.stderrText,
                   "not deterministic for " + what);

    if (!r.exitStatus) {
        MIG_FUZZ_CHECK(r.stderrText.empty(), what);
        // The same options spelled out in the joined form parse back unchanged.
        const mig::Options& o = r.options;
        std::vector<std::string> spelled = {
            program,
            "-src=" + o.srcDSN,
            "--dst=" + o.dstDSN,
            std::string("-clean=") + (o.clean ? "true" : "false"),
            std::string("-dry-run=") + (o.dryRun ? "1" : "0"),
            std::string("-verify=") + (o.verify ? "T" : "F"),
            std::string("--version=") + (o.version ? "True" : "False")};
        // Unset (0) unless given.
        if (o.parallel != 0) spelled.push_back("-parallel=" + std::to_string(o.parallel));
        spelled.insert(spelled.end(), {"--", "-bogus"});
        const mig::ParsedCommandLine back = mig::parseCommandLine(spelled);
        MIG_FUZZ_CHECK(!back.exitStatus && back.options == o,
                       "options do not survive being spelled out again: " + joined(spelled));
        return 0;
    }
    if (*r.exitStatus == 0) {
        MIG_FUZZ_CHECK(r.stderrText == usage, "help without the usage alone: " + what);
        return 0;
    }
    MIG_FUZZ_CHECK(*r.exitStatus == 2,
                   "exit status " + std::to_string(*r.exitStatus) + ": " + what);
    // The error line, then the usage.
    MIG_FUZZ_CHECK(r.stderrText.size() > usage.size() && r.stderrText.ends_with("\n" + usage),
                   "error without the usage after it: " + what);
    const std::string_view line =
        std::string_view(r.stderrText).substr(0, r.stderrText.size() - usage.size() - 1);
    MIG_FUZZ_CHECK(startsWithAny(line, {"bad flag syntax: -", "flag provided but not defined: -",
                                        "invalid boolean value \"", "invalid value \"",
                                        "flag needs an argument: -"}),
                   "unexpected error line " + mig::fuzz::shown(line) + " for " + what);
    // A name the tool knows, or a value it quotes, cannot break the line; an unknown name is
    // shown as typed.
    if (line.starts_with("invalid boolean value") || line.starts_with("invalid value") ||
        line.starts_with("flag needs an argument"))
        MIG_FUZZ_CHECK(line.find('\n') == std::string_view::npos,
                       "error line spans lines: " + mig::fuzz::shown(line));
    return 0;
}
