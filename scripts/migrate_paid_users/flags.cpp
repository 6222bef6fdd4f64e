/*
 * Turns the program's arguments into options and builds the usage texts. Each row of one table
 * points to the option field it fills, so the lookup, the parsing and the generated help all
 * follow from that table. Arguments are read from left to right, a later value replacing an
 * earlier one. The first error or a request for help ends the reading, with an exit status and a
 * text for standard error in the result; nothing is printed here.
 */
#include "scripts/migrate_paid_users/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/text_escape.h"

namespace mig {
namespace {

// A row sets exactly one of the three pointers. The parser tests flag, then number, and otherwise
// uses text unchecked, so a row with none of them would dereference a null member pointer.
struct OptionDef {
    std::string_view name;
    std::string_view help;
    std::string Options::*text = nullptr;  // set for a text option
    bool Options::*flag = nullptr;         // set for a switch
    int Options::*number = nullptr;        // set for a whole number
};

// The help text of -parallel names the default.
static_assert(defaultParallel == 8);
// The largest -parallel: more connections than lists would only wait.
constexpr int kMaxParallel = 64;

const std::array<OptionDef, 7> kOptions = {{
    {"src", "源数据库 DSN，格式: user:password@tcp(host:port)/dbname", &Options::srcDSN, nullptr},
    {"dst", "目标数据库 DSN，格式: user:password@tcp(host:port)/dbname", &Options::dstDSN, nullptr},
    {"clean", "导入前清空目标库相关表", nullptr, &Options::clean},
    {"dry-run", "仅分析不写入，打印统计信息", nullptr, &Options::dryRun},
    {"verify", "写入前核对目标库表结构，写入后逐行回读比对", nullptr, &Options::verify},
    {"version", "打印版本和构建所用的提交后退出", nullptr, &Options::version},
    {"parallel",
     "每个库最多同时使用的连接数；1 为单连接串行运行（默认 8；每个库不超过其 max_connections "
     "的十分之一，并比用户的 max_user_connections 少 2，至少 1）",
     nullptr, nullptr, &Options::parallel},
}};

const OptionDef* findOption(std::string_view name) {
    for (const OptionDef& d : kOptions)
        if (d.name == name) return &d;
    return nullptr;
}

std::optional<bool> parseSwitchValue(std::string_view v) {
    static constexpr std::array<std::string_view, 6> on = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> off = {"0",     "f",     "F",
                                                            "FALSE", "false", "False"};
    if (std::find(on.begin(), on.end(), v) != on.end()) return true;
    if (std::find(off.begin(), off.end(), v) != off.end()) return false;
    return std::nullopt;
}

}  // namespace

std::vector<OptionHelp> optionTable() {
    std::vector<OptionHelp> table;
    for (const OptionDef& d : kOptions)
        table.push_back({d.name, d.text ? "string" : d.number ? "int" : "", d.help});
    // Byte order of the names, not table order: clean, dry-run, dst, parallel, src, verify,
    // version.
    std::sort(table.begin(), table.end(),
              [](const OptionHelp& a, const OptionHelp& b) { return a.name < b.name; });
    return table;
}

std::string generatedUsage(const std::string& program) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const OptionHelp& o : optionTable())
        out += fmt::format("  -{}{}{}\n    \t{}\n", o.name, o.valueKind.empty() ? "" : " ",
                           o.valueKind, o.help);
    return out;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine r;
    const std::string program = args.empty() ? std::string() : args[0];
    // Options read before the error stay in the result, so a caller must look at exitStatus before
    // using them.
    auto fail = [&](const std::string& message) {
        r.exitStatus = 2;
        r.stderrText = message + "\n" + generatedUsage(program);
        return r;
    };

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, a lone "-" included
        // One dash or two mean the same: "-src=x" and "--src=x" both leave "src=x", while "---src"
        // leaves "-src" and is refused below.
        std::string_view name = std::string_view(arg).substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) break;  // "--" ends the options and is consumed
            name.remove_prefix(1);
        }
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + arg);

        std::optional<std::string_view> joined;
        // Only the first "=" splits, so a DSN keeps its own: "-dst=a?loc=Local" gives the name
        // "dst" and the value "a?loc=Local". "-dst=" gives an empty value, which is not a missing
        // one.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            joined = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const OptionDef* def = findOption(name);
        if (!def) {
            // Reached only when the table has no such name, so a row named "h" or "help" would
            // take precedence. A value joined to it, as in "-h=1", is ignored.
            if (name == "h" || name == "help") {
                r.exitStatus = 0;
                r.stderrText = generatedUsage(program);
                return r;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }

        if (def->flag) {
            // A switch takes a value only through "=". In "-clean false" the switch goes on, and
            // "false" is then a non-option that ends the reading.
            bool on = true;
            if (joined) {
                const std::optional<bool> v = parseSwitchValue(*joined);
                if (!v)
                    return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                            quoted(*joined), name));
                on = *v;
            }
            r.options.*(def->flag) = on;
            continue;
        }

        if (def->number) {
            std::string_view v;
            if (joined)
                v = *joined;
            else if (i + 1 < args.size())
                v = args[++i];
            else
                return fail(fmt::format("flag needs an argument: -{}", name));
            int n = 0;
            // from_chars skips no white space and accepts no plus sign, so " 8" and "+8" fail.
            // "8x" stops before the end of the text, and a number too large for int sets ec; both
            // are refused.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size())
                return fail(
                    fmt::format("invalid value {} for flag -{}: parse error", quoted(v), name));
            // This range holds for any option with a number pointer, not just -parallel: 1 and 64
            // pass, 0 and 65 are refused.
            if (n < 1 || n > kMaxParallel)
                return fail(fmt::format("invalid value {} for flag -{}: must be from 1 to {}",
                                        quoted(v), name, kMaxParallel));
            r.options.*(def->number) = n;
            continue;
        }

        // A text option takes the next argument as it stands, even when it looks like an option.
        if (joined) {
            r.options.*(def->text) = std::string(*joined);
        } else if (i + 1 < args.size()) {
            r.options.*(def->text) = args[++i];
        } else {
            return fail(fmt::format("flag needs an argument: -{}", name));
        }
    }
    return r;
}

std::string toolUsageText() {
    return "付费用户数据迁移工具\n"
           "\n"
           "用法:\n"
           "  migrate_paid_users \\\n"
           "    -src 'root:<password>@tcp(127.0.0.1:3306)/"
           "velmor?charset=utf8mb4&parseTime=True&loc=Local' \\\n"
           "    -dst 'root:<password>@tcp(db.example.com:3306)/"
           "velmor?charset=utf8mb4&parseTime=True&loc=Local' \\\n"
           "    -clean\n"
           "\n"
           "参数:\n"
           "  -src      源数据库 DSN（旧备份库）\n"
           "  -dst      目标数据库 DSN（新线上库）\n"
           "  -clean    导入前清空目标库的用户/订单等表（保留表结构）\n"
           "  -dry-run  仅分析不写入\n";
}

}  // namespace mig
