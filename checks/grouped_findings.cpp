/*
 * Gathers subjects under the text said of them and words each group as one line when asked;
 * lines() changes nothing, so more findings may be added afterwards.
 */
#include "checks/grouped_findings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace mig {

void GroupedFindings::add(std::string subject, std::string text, std::string plural) {
    // Only the text identifies a group: a plural given later with a text already known is dropped.
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const Group& g) { return g.text == text; });
    if (it == groups_.end())
        it = groups_.insert(groups_.end(), {std::move(text), std::move(plural), {}});
    it->subjects.push_back(std::move(subject));
}

std::vector<std::string> GroupedFindings::lines() const {
    std::vector<std::string> out;
    for (const Group& g : groups_)
        out.push_back(fmt::format("  {}: {}", fmt::join(g.subjects, ", "),
                                  g.subjects.size() > 1 && !g.plural.empty() ? g.plural : g.text));
    return out;
}

}  // namespace mig
