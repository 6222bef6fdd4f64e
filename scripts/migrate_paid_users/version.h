#pragma once
// What -version prints: the tool's version, set in CMakeLists.txt only, and the commit the
// binary was built from. Defined in a file that the build writes, so it links into the
// binary alone.

#include <string>

namespace mig {

// "migrate_paid_users 版本 X.Y.Z（提交 COMMIT）" and a line end.
std::string versionText();

}  // namespace mig
