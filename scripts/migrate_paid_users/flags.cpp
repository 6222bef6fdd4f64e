#include "scripts/migrate_paid_users/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mig {
namespace {

struct OptionDef {
    std::string_view name;
    std::string_view help;
    std::string Options::*text = nullptr;  // set for a text option
    bool Options::*flag = nullptr;         // set for a switch
};

const std::array<OptionDef, 4> kOptions = {{
    {"src", "源数据库 DSN，格式: user:password@tcp(host:port)/dbname", &Options::srcDSN, nullptr},
    {"dst", "目标数据库 DSN，格式: user:password@tcp(host:port)/dbname", &Options::dstDSN, nullptr},
    {"clean", "导入前清空目标库相关表", nullptr, &Options::clean},
    {"dry-run", "仅分析不写入，打印统计信息", nullptr, &Options::dryRun},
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

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Whether a non-ASCII code point is shown as it is. Without full Unicode tables this keeps
// letters, marks, symbols and punctuation (Chinese text, for one) and escapes the characters
// that would hide in a terminal: C1 controls, spaces other than ' ', format characters, line
// and paragraph separators, private use and noncharacters.
bool printableNonAscii(char32_t cp) {
    if (cp < 0xA0 || cp == 0xAD) return false;
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xF0000) return false;  // supplementary private use planes
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

// The value between double quotes, escaped so that an operator sees exactly what was typed.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                else if (cp < 0x80 || printableNonAscii(cp))
                    out.append(s.substr(i, len));
                else if (cp < 0x10000)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                else
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace

std::string generatedUsage(const std::string& program) {
    std::vector<const OptionDef*> sorted;
    for (const OptionDef& d : kOptions) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(),
              [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const OptionDef* d : sorted)
        out += fmt::format("  -{}{}\n    \t{}\n", d->name, d->text ? " string" : "", d->help);
    return out;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine r;
    const std::string program = args.empty() ? std::string() : args[0];
    auto fail = [&](const std::string& message) {
        r.exitStatus = 2;
        r.stderrText = message + "\n" + generatedUsage(program);
        return r;
    };

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, a lone "-" included
        std::string_view name = std::string_view(arg).substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) break;  // "--" ends the options and is consumed
            name.remove_prefix(1);
        }
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + arg);

        std::optional<std::string_view> joined;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            joined = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const OptionDef* def = findOption(name);
        if (!def) {
            if (name == "h" || name == "help") {
                r.exitStatus = 0;
                r.stderrText = generatedUsage(program);
                return r;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }

        if (def->flag) {
            bool on = true;
            if (joined) {
                const std::optional<bool> v = parseSwitchValue(*joined);
                if (!v)
                    return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                            quote(*joined), name));
                on = *v;
            }
            r.options.*(def->flag) = on;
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
