/*
 * Builds the manual page in one pass over the template's lines. A marker line is split into name
 * and placeholder, checked against the option table and replaced by a tag and help text; other
 * lines are copied with the version filled in. Faults from both directions, entries without an
 * option and options without an entry, gather in one list, and a page is returned only when that
 * list is empty.
 */
#include "scripts/migrate_paid_users/man_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace mig {
namespace {

constexpr std::string_view kMarker = ".\\\" @option ";

// A placeholder stands between double quotes in a .BI request: upper-case words only.
bool validPlaceholder(std::string_view p) {
    // The emptiness test is needed because all_of is true for an empty range. A double quote is
    // refused too, so a placeholder can't end its quoted argument early.
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

// Searches only the input, never the text already put in, so a `to` that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never advance.
std::string replaced(std::string_view line, std::string_view from, std::string_view to) {
    std::string out;
    for (size_t pos = 0;;) {
        const size_t at = line.find(from, pos);
        if (at == std::string_view::npos) return out.append(line.substr(pos));
        out.append(line.substr(pos, at - pos)).append(to);
        pos = at + from.size();
    }
}

}  // namespace

std::string roffText(std::string_view text) {
    std::string out;
    // Only the first character is guarded, so `text` has to be a single line.
    if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out = "\\&";
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

Result<std::string> renderManPage(std::string_view templateText, std::string_view version,
                                  const std::vector<OptionHelp>& options) {
    std::vector<std::string> faults;
    std::set<std::string_view> described;
    std::string page;
    for (size_t pos = 0; pos < templateText.size();) {
        size_t end = templateText.find('\n', pos);
        // A last line without a line end still counts, and its copy in the page gets one.
        if (end == std::string_view::npos) end = templateText.size();
        const std::string_view line = templateText.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(kMarker)) {
            page += replaced(line, "@VERSION@", version) + "\n";
            continue;
        }
        std::string_view rest = line.substr(kMarker.size());
        // Without a blank, substr(0, npos) takes the whole rest as the name: "parallel N" gives
        // "parallel" and "N", "clean" gives "clean" and no placeholder.
        const size_t blank = rest.find(' ');
        const std::string_view name = rest.substr(0, blank);
        const std::string_view placeholder =
            blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const OptionHelp& o) { return o.name == name; });
        if (option == options.end()) {
            // The checks below read the option's table entry, so an unknown name is noted and
            // skipped.
            faults.push_back(fmt::format("an entry for -{}, which is no option", name));
            continue;
        }
        if (!described.insert(option->name).second)
            faults.push_back(fmt::format("two entries for -{}", name));
        if (option->valueKind.empty() && !placeholder.empty())
            faults.push_back(
                fmt::format("-{} is a switch, but its entry names a value {}", name, placeholder));
        // An empty placeholder fails validPlaceholder as well, so this covers a missing one and a
        // badly written one.
        if (!option->valueKind.empty() && !validPlaceholder(placeholder))
            faults.push_back(
                fmt::format("-{} takes a value ({}), but its entry names none in capitals", name,
                            option->valueKind));
        // For "parallel N" the tag line is `.BI \-parallel " N"`: .BI joins its arguments without
        // a space, so the blank inside the quotes separates them.
        page += ".TP\n";
        page += placeholder.empty() ? fmt::format(".B {}\n", roffText(fmt::format("-{}", name)))
                                    : fmt::format(".BI {} \" {}\"\n",
                                                  roffText(fmt::format("-{}", name)), placeholder);
        // The help text starts a line of its own, also below a tag shorter than the indent.
        page += ".br\n" + roffText(option->help) + "\n.br\n";
    }
    for (const OptionHelp& o : options)
        if (!described.count(o.name))
            faults.push_back(
                fmt::format("no entry for -{}: add a line \"{}{}{}\" and a text about it", o.name,
                            kMarker, o.name, o.valueKind.empty() ? "" : " VALUE"));
    if (!faults.empty()) {
        std::string message = "the manual page's template does not match the option table: ";
        for (size_t i = 0; i < faults.size(); ++i) message += (i ? "; " : "") + faults[i];
        return makeError(message);
    }
    return page;
}

}  // namespace mig
