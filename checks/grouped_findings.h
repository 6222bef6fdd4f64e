#pragma once
// Findings that say the same of several tables or columns, one line for all of them: a target
// whose every table lacks a privilege, or is of a non-transactional engine, reads as one line,
// not twelve that differ only in a name.

#include <string>
#include <vector>

namespace mig {

class GroupedFindings {
  public:
    // `text` said of `subject` (a table, "table.column"); `plural`, when not empty, is said
    // instead once more than one subject shares the text.
    void add(std::string subject, std::string text, std::string plural = {});
    // One line per text, "  a, b: text", in the order in which each text first came.
    std::vector<std::string> lines() const;

  private:
    struct Group {
        std::string text, plural;
        std::vector<std::string> subjects;
    };
    std::vector<Group> groups_;
};

}  // namespace mig
