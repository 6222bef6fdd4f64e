// The manual page: made from its template and the option table, and the built page as groff
// renders it, checked against what the code itself knows (its options with their help texts,
// the environment variables it reads, the DSN parameters it takes).

#include "scripts/migrate_paid_users/man_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/dsn.h"
#include "scripts/migrate_paid_users/flags.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/run_binary.h"

namespace mig {
namespace {

namespace fs = std::filesystem;

const std::vector<OptionHelp> kTwoOptions = {
    {"clean", "", "empties - all of it"},
    {"src", "string", ".a text with a \\ in it"},
};

TEST(ManPage, EachMarkerBecomesTheOptionsEntryWithItsHelpText) {
    const std::string templ =
        ".TH T 1 \"\" \"t @VERSION@\"\n"
        ".SH OPTIONS\n"
        ".\\\" @option src DSN\n"
        "Where to read.\n"
        ".\\\" @option clean\n"
        "Empties.\n";
    Result<std::string> page = renderManPage(templ, "1.2.3", kTwoOptions);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(*page,
              ".TH T 1 \"\" \"t 1.2.3\"\n"
              ".SH OPTIONS\n"
              ".TP\n"
              ".BI \\-src \" DSN\"\n"
              ".br\n"
              "\\&.a text with a \\e in it\n"
              ".br\n"
              "Where to read.\n"
              ".TP\n"
              ".B \\-clean\n"
              ".br\n"
              "empties \\- all of it\n"
              ".br\n"
              "Empties.\n");
}

TEST(ManPage, ATemplateThatDisagreesWithTheOptionTableIsRefused) {
    struct Case {
        const char* what;
        std::string templ;
        std::vector<std::string> faults;
    };
    const std::string src = ".\\\" @option src DSN\n";
    const std::string clean = ".\\\" @option clean\n";
    const std::vector<Case> cases = {
        {"an option left out", src, {"no entry for -clean: add a line \".\\\" @option clean\""}},
        {"an unknown option",
         src + clean + ".\\\" @option force\n",
         {"an entry for -force, which is no option"}},
        {"an option twice", src + clean + clean, {"two entries for -clean"}},
        {"a value for a switch",
         src + ".\\\" @option clean WHEN\n",
         {"-clean is a switch, but its entry names a value WHEN"}},
        {"no value for a text option",
         ".\\\" @option src\n" + clean,
         {"-src takes a value (string), but its entry names none"}},
        {"a value in lower case",
         ".\\\" @option src dsn\n" + clean,
         {"-src takes a value (string), but its entry names none"}},
        {"two faults", ".\\\" @option src\n", {"-src takes a value", "no entry for -clean", "; "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<std::string> page = renderManPage(c.templ, "1", kTwoOptions);
        ASSERT_FALSE(page.ok());
        for (const std::string& fault : c.faults)
            EXPECT_NE(page.error().message.find(fault), std::string::npos) << page.error().message;
    }
}

// ---- The page the build made ----

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page as plain text, through the groff that man(1) uses; empty after a failure.
std::string rendered() {
    test::RunResult r =
        test::runProgram("/usr/bin/groff", {"-k", "-man", "-Tutf8", "-P-cbou", "-ww", MIG_MAN_PAGE},
                         {{"LC_ALL", "C.UTF-8"}});
    EXPECT_TRUE(r.started) << "groff (Debian: groff-base) is needed: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "groff warns of the page";
    return r.out;
}

// A section's text: from the heading's line (a line of its own, not indented) to the next one.
std::string section(const std::string& page, const std::string& heading) {
    const size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    static const std::regex nextHeading("\n[A-Z][A-Z ]+\n");
    std::smatch m;
    const std::string rest = page.substr(start + heading.size() + 2);
    return std::regex_search(rest, m, nextHeading) ? rest.substr(0, m.position(0)) : rest;
}

// Lines are filled and broken where groff likes, so texts are compared without blanks.
std::string withoutBlanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

TEST(ManPage, TheBuiltPageGivesEveryOptionWithTheHelpTextThatHelpPrints) {
    const std::string page = rendered();
    const std::string options = withoutBlanks(section(page, "OPTIONS"));
    ASSERT_FALSE(options.empty()) << page;
    for (const OptionHelp& o : optionTable()) {
        EXPECT_NE(options.find(withoutBlanks(fmt::format("-{}", o.name))), std::string::npos)
            << o.name;
        EXPECT_NE(options.find(withoutBlanks(o.help)), std::string::npos)
            << "-" << o.name << "'s help text " << o.help << " is not in the page:\n"
            << section(page, "OPTIONS");
    }
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "DATA SOURCE NAMES",
                                "A SAFE PROCEDURE", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"})
        EXPECT_NE(section(page, heading), "") << "no section " << heading << " in\n" << page;
    EXPECT_NE(page.find("docs/"), std::string::npos);
    EXPECT_NE(page.find(fmt::format("migrate_paid_users {}", MIG_TOOL_VERSION)), std::string::npos);
}

// The operator's option table in docs/flags.md names the options the parser has, no more and
// no fewer, as the page does: the two cannot drift apart.
TEST(ManPage, TheDocsOptionTableNamesEveryOptionOfTheParser) {
    std::istringstream doc(test::repoFile("docs/flags.md"));
    const std::regex row(R"(^\| `-([a-z-]+))");
    std::set<std::string> documented;
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) documented.insert(m[1].str());
    }
    std::set<std::string> parsed = {"h"};  // help, which the parser answers itself
    for (const OptionHelp& o : optionTable()) parsed.insert(std::string(o.name));
    EXPECT_EQ(documented, parsed);
}

// The page states the range of -parallel that the parser takes.
TEST(ManPage, TheParallelEntryGivesTheRangeTheParserTakes) {
    auto accepted = [](int n) {
        return !parseCommandLine({"t", "-parallel", std::to_string(n)}).exitStatus.has_value();
    };
    ASSERT_FALSE(accepted(0));
    ASSERT_TRUE(accepted(1));
    int largest = 1;
    while (largest < 100000 && accepted(largest + 1)) ++largest;
    const std::string options = section(rendered(), "OPTIONS");
    const size_t entry = options.find("-parallel N");
    ASSERT_NE(entry, std::string::npos) << options;
    EXPECT_NE(withoutBlanks(options.substr(entry))
                  .find(withoutBlanks(fmt::format("from 1 to {}", largest))),
              std::string::npos)
        << options.substr(entry);
}

// Every variable that the tool's code reads by name: getenv("NAME"), and the two password
// variables handed to the opening of each database.
std::set<std::string> variablesTheCodeReads() {
    const fs::path root = fs::path(MIG_SCHEMA_DIR).parent_path();
    static const std::regex read(R"re(getenv\("([A-Z_]+)"\)|"(MIGRATE_[A-Z_]+)")re");
    std::set<std::string> names;
    for (const char* dir : {"db", "model", "stages", "scripts/migrate_paid_users"}) {
        for (const fs::directory_entry& e : fs::directory_iterator(root / dir)) {
            if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
            const std::string text = readFile(e.path());
            for (std::sregex_iterator m(text.begin(), text.end(), read), end; m != end; ++m)
                names.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
        }
    }
    return names;
}

TEST(ManPage, TheEnvironmentSectionNamesEveryVariableTheCodeReads) {
    const std::set<std::string> names = variablesTheCodeReads();
    for (const char* known : {"MIGRATE_SRC_PASSWORD", "MIGRATE_DST_PASSWORD", "NO_COLOR", "TZ"})
        EXPECT_TRUE(names.count(known)) << "the scan of the code misses " << known;
    const std::string environment = section(rendered(), "ENVIRONMENT");
    for (const std::string& name : names) {
        const std::regex entry("(^|\n)       " + name + "(\n| )");
        EXPECT_TRUE(std::regex_search(environment, entry))
            << name << " has no entry in ENVIRONMENT:\n"
            << environment;
    }
}

TEST(ManPage, TheDataSourceNamesSectionNamesEveryParameterTheParserTakes) {
    // The parser lists the names it takes when it refuses one.
    Result<Dsn> refused = parseDsn("u@tcp(h:1)/d?nosuchparameter=1");
    ASSERT_FALSE(refused.ok());
    const std::string& message = refused.error().message;
    const size_t open = message.find("(supported: ");
    ASSERT_NE(open, std::string::npos) << message;
    std::string list = message.substr(open + 12, message.find(')', open) - open - 12);
    const std::string dsnSection = section(rendered(), "DATA SOURCE NAMES");
    std::istringstream names(list);
    int seen = 0;
    for (std::string name; std::getline(names, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        ++seen;
        EXPECT_TRUE(std::regex_search(dsnSection, std::regex("\\b" + name + "\\b")))
            << name << " is not in DATA SOURCE NAMES:\n"
            << dsnSection;
    }
    EXPECT_GE(seen, 8) << list;
}

}  // namespace
}  // namespace mig
