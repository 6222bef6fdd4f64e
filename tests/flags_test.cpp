// The command line is part of the tool's promise to operators: every accepted form, every
// error line and both usage texts are checked to the byte.

#include "scripts/migrate_paid_users/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mig {

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on two Options fails, so it
// has to stand in namespace mig itself; inside the unnamed namespace below, the lookup would pass
// it by. It prints every field the cases set, with switches as 0 or 1, so that a mismatch can be
// read from the message. A new option belongs here too, or two differing values could print alike.
void PrintTo(const Options& o, std::ostream* os) {
    *os << "{src=\"" << o.srcDSN << "\" dst=\"" << o.dstDSN << "\" clean=" << o.clean
        << " dryRun=" << o.dryRun << " verify=" << o.verify << " version=" << o.version
        << " parallel=" << o.parallel << "}";
}

namespace {

// The expected usage text for a tool started as ./migrate_paid_users. Options stand in
// alphabetical order, a value's type follows the name only where the option takes one, and each
// description line starts with four spaces and a tab. The description of -parallel is split over
// two literals without a newline between them, so it is still a single line of output.
const std::string kUsage =
    "Usage of ./migrate_paid_users:\n"
    "  -clean\n"
    "    \t导入前清空目标库相关表\n"
    "  -dry-run\n"
    "    \t仅分析不写入，打印统计信息\n"
    "  -dst string\n"
    "    \t目标数据库 DSN，格式: user:password@tcp(host:port)/dbname\n"
    "  -parallel int\n"
    "    \t每个库最多同时使用的连接数；1 为单连接串行运行（默认 8；每个库不超过其 max_connections "
    "的十分之一，并比用户的 max_user_connections 少 2，至少 1）\n"
    "  -src string\n"
    "    \t源数据库 DSN，格式: user:password@tcp(host:port)/dbname\n"
    "  -verify\n"
    "    \t写入前核对目标库表结构，写入后逐行回读比对\n"
    "  -version\n"
    "    \t打印版本和构建所用的提交后退出\n";

// Builds the expected options from the four values that most cases vary; the rest keep the
// defaults of Options, which verifying, versionAsked and parallel then change one at a time.
Options opts(std::string src, std::string dst, bool clean = false, bool dryRun = false) {
    // The values go in by position, and both data source names are strings, so exchanging those
    // two in Options would still compile but swap their meaning here.
    return Options{std::move(src), std::move(dst), clean, dryRun};
}

// Works on its own copy and returns it, so it can wrap another helper: verifying(opts("A", "B",
// false, true)) expects a dry run with -verify.
Options verifying(Options o) {
    o.verify = true;
    return o;
}

Options versionAsked(Options o) {
    o.version = true;
    return o;
}

// The options come last and have a default, so parallel(64) stands alone while parallel(1,
// opts("", "", true)) adds the number to a run with -clean. The helper checks no range; the limits
// of 1 and 64 are covered by the cases that expect an error.
Options parallel(int n, Options o = {}) {
    o.parallel = n;
    return o;
}

// The whole stderr text of a rejected command line: the error, a newline, then the full usage.
// Pass the line without its own newline. Since kUsage names ./migrate_paid_users, this fits only a
// parse whose first argument is that same name.
std::string failure(const std::string& line) { return line + "\n" + kUsage; }

// One command line with everything the parser must return for it. All three results are compared
// in each case, so a case that stops early also fixes what had been stored by then.
struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name
    // For an error or help, the options read before the stop: "-src A --verbose=1" still expects
    // src "A". A rejected value is not stored, so "-parallel=65" expects plain defaults.
    Options options;
    // No value means the run goes on, 0 that help was asked for, 2 that the command line was
    // rejected.
    std::optional<int> exitStatus;
    // Empty when the run goes on; help puts the usage here as well, although its status is 0.
    std::string stderrText;
};

TEST(ParseCommandLine, FormsAndErrors) {
    // An option that needs a value takes the next argument whatever it looks like: in "-src -dst
    // -dst --clean" the first -dst is the value of src, and --clean that of dst. A switch takes a
    // value only after an equals sign, so in "-clean false -src A" the word false is an ordinary
    // argument that ends parsing, with clean on and src empty. The raw strings near the end hold
    // backslashes as literal characters, the escaped form expected in the message, while their
    // arguments hold the real bytes.
    const std::vector<Case> cases = {
        // Runs that go on; an empty data source name is the caller's to reject.
        {"no arguments", {}, {}, std::nullopt, ""},
        {"only src", {"-src", "A"}, opts("A", ""), std::nullopt, ""},
        {"src with empty value", {"-src", ""}, {}, std::nullopt, ""},
        {"src with empty joined value", {"-src=", "-dst=B"}, opts("", "B"), std::nullopt, ""},
        {"all four",
         {"-src", "A", "-dst", "B", "-clean", "-dry-run"},
         opts("A", "B", true, true),
         std::nullopt,
         ""},
        {"double dash names",
         {"--src", "A", "--dst=B", "--clean", "--dry-run=true"},
         opts("A", "B", true, true),
         std::nullopt,
         ""},
        {"joined value keeps later equals signs",
         {"-src=u:p@tcp(h:1)/d?a=b&c=d", "-dst", "B"},
         opts("u:p@tcp(h:1)/d?a=b&c=d", "B"),
         std::nullopt,
         ""},
        {"value starting with a dash",
         {"-src", "-dst", "-dst", "--clean"},
         opts("-dst", "--clean"),
         std::nullopt,
         ""},
        {"value that is a help name",
         {"-src", "-h", "-dst", "B"},
         opts("-h", "B"),
         std::nullopt,
         ""},
        {"last value wins",
         {"-src", "A", "-src=C", "-clean", "-clean=false"},
         opts("C", ""),
         std::nullopt,
         ""},
        {"switch values on",
         {"-clean=T", "-dry-run=1"},
         opts("", "", true, true),
         std::nullopt,
         ""},
        {"switch values off",
         {"-clean", "-dry-run", "-clean=false", "-dry-run=F"},
         {},
         std::nullopt,
         ""},
        {"switch values TRUE and False",
         {"-clean=TRUE", "-dry-run=True", "-dry-run=False"},
         opts("", "", true),
         std::nullopt,
         ""},
        {"separate switch value stops parsing",
         {"-clean", "false", "-src", "A", "-dst", "B"},
         opts("", "", true),
         std::nullopt,
         ""},
        {"trailing ordinary argument",
         {"-src", "A", "-dst", "B", "extra", "-clean"},
         opts("A", "B"),
         std::nullopt,
         ""},
        {"double dash ends options",
         {"-src", "A", "--", "-clean", "-x"},
         opts("A", ""),
         std::nullopt,
         ""},
        {"double dash first", {"--", "-src", "A"}, {}, std::nullopt, ""},
        {"lone dash ends options",
         {"-src", "A", "-", "-clean", "-x"},
         opts("A", ""),
         std::nullopt,
         ""},
        {"verify beside the four",
         {"-src", "A", "-dst", "B", "-dry-run", "--verify"},
         verifying(opts("A", "B", false, true)),
         std::nullopt,
         ""},
        {"verify switched off again", {"-verify", "-verify=false"}, {}, std::nullopt, ""},
        {"version alone", {"-version"}, versionAsked({}), std::nullopt, ""},
        {"version after other options",
         {"-src", "A", "--version=true"},
         versionAsked(opts("A", "")),
         std::nullopt,
         ""},
        {"a prefix of verify is no option",
         {"-ver"},
         {},
         2,
         failure("flag provided but not defined: -ver")},
        {"error after the end is not seen", {"stop", "-x", "-src"}, {}, std::nullopt, ""},
        {"parallel as the next argument",
         {"-parallel", "1", "-clean"},
         parallel(1, opts("", "", true)),
         std::nullopt,
         ""},
        {"parallel joined", {"--parallel=64"}, parallel(64), std::nullopt, ""},
        {"parallel of no number",
         {"-parallel", "two"},
         {},
         2,
         failure("invalid value \"two\" for flag -parallel: parse error")},
        {"parallel of a number and more",
         {"-parallel=4x"},
         {},
         2,
         failure("invalid value \"4x\" for flag -parallel: parse error")},
        {"parallel of zero",
         {"-parallel", "0"},
         {},
         2,
         failure("invalid value \"0\" for flag -parallel: must be from 1 to 64")},
        {"parallel above the most",
         {"-parallel=65"},
         {},
         2,
         failure("invalid value \"65\" for flag -parallel: must be from 1 to 64")},
        {"parallel without its number",
         {"-parallel"},
         {},
         2,
         failure("flag needs an argument: -parallel")},

        // Help, even after valid options and with a value attached.
        {"-h after options", {"-src", "A", "-dst", "B", "-h"}, opts("A", "B"), 0, kUsage},
        {"-help after options", {"-clean", "-help"}, opts("", "", true), 0, kUsage},
        {"--help", {"--help"}, {}, 0, kUsage},
        {"--h", {"--h", "-x"}, {}, 0, kUsage},
        {"-help with a value", {"-help=x"}, {}, 0, kUsage},
        {"-h=false", {"-h=false"}, {}, 0, kUsage},

        // Option errors.
        {"undefined option", {"-x"}, {}, 2, failure("flag provided but not defined: -x")},
        {"undefined option with two dashes and a value",
         {"-src", "A", "--verbose=1"},
         opts("A", ""),
         2,
         failure("flag provided but not defined: -verbose")},
        {"error before help", {"-x", "-h"}, {}, 2, failure("flag provided but not defined: -x")},
        {"names are case sensitive",
         {"-Src", "A"},
         {},
         2,
         failure("flag provided but not defined: -Src")},
        {"three dashes", {"---x"}, {}, 2, failure("bad flag syntax: ---x")},
        {"three dashes on a known name",
         {"---src", "A"},
         {},
         2,
         failure("bad flag syntax: ---src")},
        {"name starting with equals", {"-=x"}, {}, 2, failure("bad flag syntax: -=x")},
        {"double dash and equals", {"--=A"}, {}, 2, failure("bad flag syntax: --=A")},
        {"src as last argument",
         {"-dst", "B", "-src"},
         opts("", "B"),
         2,
         failure("flag needs an argument: -src")},
        {"dst as last argument", {"--dst"}, {}, 2, failure("flag needs an argument: -dst")},
        {"switch value maybe",
         {"-clean=maybe"},
         {},
         2,
         failure("invalid boolean value \"maybe\" for -clean: parse error")},
        {"empty switch value",
         {"--dry-run="},
         {},
         2,
         failure("invalid boolean value \"\" for -dry-run: parse error")},
        {"switch value yes",
         {"-clean=yes"},
         {},
         2,
         failure("invalid boolean value \"yes\" for -clean: parse error")},
        {"quoted switch value escapes quote and backslash",
         {"-clean=a\"b\\c"},
         {},
         2,
         failure(R"(invalid boolean value "a\"b\\c" for -clean: parse error)")},
        {"quoted switch value escapes controls",
         {"-clean=\n\t\r\x01\x7f"},
         {},
         2,
         failure(R"(invalid boolean value "\n\t\r\x01\x7f" for -clean: parse error)")},
        {"quoted switch value keeps Chinese, escapes odd spaces and bad bytes",
         {"-clean=是\u00a0\u200b\xff"},
         {},
         2,
         failure(R"(invalid boolean value "是\u00a0\u200b\xff" for -clean: parse error)")},
    };

    for (const Case& c : cases) {
        // The program name comes first, as in argv, and must match the one in kUsage, or every
        // case that expects the usage would fail.
        std::vector<std::string> args = {"./migrate_paid_users"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParsedCommandLine got = parseCommandLine(args);
        // These checks are EXPECT, not ASSERT, so one wrong case does not hide the later ones, and
        // each names its case because the loop sets no trace.
        EXPECT_EQ(got.options, c.options) << "case: " << c.name;
        EXPECT_EQ(got.exitStatus, c.exitStatus) << "case: " << c.name;
        EXPECT_EQ(got.stderrText, c.stderrText) << "case: " << c.name;
    }
}

// Checks the generator directly, then through -h with another program path. In kUsage the first
// newline is at index 30, right after the colon, so substr(30) keeps that newline and all the
// option lines, and only the heading differs.
TEST(GeneratedUsage, ExactText) {
    EXPECT_EQ(generatedUsage("./migrate_paid_users"), kUsage);
    // The name is shown as the tool was started, whatever path that was.
    EXPECT_EQ(parseCommandLine({"/opt/bin/migrate_paid_users", "-h"}).stderrText,
              "Usage of /opt/bin/migrate_paid_users:" + kUsage.substr(kUsage.find('\n')));
}

// This text is separate from kUsage: it takes no program name and describes four options where
// kUsage lists seven, so a change to one does not carry over to the other. The -src and -dst
// example lines are each joined from three literals, which is why there are more literals than the
// thirteen lines of output.
TEST(ToolUsageText, ExactThirteenLines) {
    EXPECT_EQ(toolUsageText(),
              "付费用户数据迁移工具\n"
              "\n"
              "用法:\n"
              "  migrate_paid_users \\\n"
              "    -src "
              "'root:<password>@tcp(127.0.0.1:3306)/"
              "velmor?charset=utf8mb4&parseTime=True&loc=Local' \\\n"
              "    -dst "
              "'root:<password>@tcp(db.example.com:3306)/"
              "velmor?charset=utf8mb4&parseTime=True&loc=Local' \\\n"
              "    -clean\n"
              "\n"
              "参数:\n"
              "  -src      源数据库 DSN（旧备份库）\n"
              "  -dst      目标数据库 DSN（新线上库）\n"
              "  -clean    导入前清空目标库的用户/订单等表（保留表结构）\n"
              "  -dry-run  仅分析不写入\n");
}

}  // namespace
}  // namespace mig
