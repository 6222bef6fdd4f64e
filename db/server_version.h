#pragma once
// Which servers take INSERT ... RETURNING.

#include <string>

namespace mig {

// True for a version text that contains "MariaDB" and counts as 10.5 or later, part by part
// as numbers ("10.5.8-MariaDB-log" and "10.11.6-MariaDB" count, "10.4.30-MariaDB" and
// "10.5-MariaDB" do not).
bool isMariaDb105OrLater(const std::string& version);

}  // namespace mig
