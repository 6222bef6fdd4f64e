#pragma once
// The manual page migrate_paid_users(1), made from a roff template and the option table, so
// that the page gives every option, each with the help text that -h prints. Pure: text in,
// text out.

#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "scripts/migrate_paid_users/flags.h"

namespace mig {

// The template marks the entry of each option with a line of its own,
//     .\" @option NAME [PLACEHOLDER]
// (a roff comment, so the template itself renders), followed by the page's own text about the
// option. The line becomes the entry's tag, the option in bold with its placeholder in
// italics, and the option's help text. "@VERSION@" anywhere becomes `version`.
// Fails, naming each fault, when an option has no entry or two, an entry names no option, or
// a placeholder is missing for an option that takes a value or given for a switch: so an
// option added to the table stops the build until the page describes it.
Result<std::string> renderManPage(std::string_view templateText, std::string_view version,
                                  const std::vector<OptionHelp>& options);

// `text` as roff prints it on a text line: backslashes as \e, dashes as \- (a minus, as
// options are written), and a leading "." or "'" kept from being read as a request.
std::string roffText(std::string_view text);

}  // namespace mig
