// migrate_paid_users: copies the paying users of an old backup database, and everything tied
// to them, into the live database.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>
// After a C library header, which tells whether it is glibc's.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "db/datetime.h"
#include "scripts/migrate_paid_users/fatal.h"
#include "scripts/migrate_paid_users/flags.h"
#include "scripts/migrate_paid_users/process.h"
#include "scripts/migrate_paid_users/run_sequence.h"
#include "scripts/migrate_paid_users/version.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A fixed threshold: blocks of 128 KiB and more (a chunk of rows read, a list's array) are
    // mapped apart and go back to the system when freed. glibc raises the threshold after the
    // first such free, and the chunks that reads on several threads free stayed in their
    // threads' heaps: a third more peak memory at step 4.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    mig::giveClosedStandardStreamsToDevNull();
    mig::installInterruptHandlers();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args(argv, argv + argc);
    mig::ParsedCommandLine parsed = mig::parseCommandLine(args);
    if (parsed.exitStatus) {
        std::fputs(parsed.stderrText.c_str(), stderr);
        return *parsed.exitStatus;
    }
    if (parsed.options.version) {
        std::fputs(mig::versionText().c_str(), stdout);
        return 0;
    }
    if (parsed.options.srcDSN.empty() || parsed.options.dstDSN.empty()) {
        std::fputs(mig::toolUsageText().c_str(), stdout);
        return 1;
    }
    // Local times are written into the target and stamp every line: a TZ the tool would read
    // as UTC ends the run before anything is opened.
    if (mig::Status tz = mig::checkLocalZone(); !tz.ok())
        mig::fatal(mig::wrapError(tz.error(), "时区设置无法使用: {}").message);
    // No failure ends the run without its fatal line: one the code did not foresee (a library
    // that throws) says what the target holds, as an interruption would.
    std::set_terminate([] {
        std::fputs(mig::fatalLine("运行因内部错误而终止: " + mig::targetStateNow(), mig::clockNow())
                       .c_str(),
                   stderr);
        std::_Exit(1);
    });
    try {
        return mig::runMigration(parsed.options);
    } catch (const std::exception& e) {
        mig::fatal(fmt::format("运行因内部错误而终止（{}）: {}", e.what(), mig::targetStateNow()));
    } catch (...) {
        mig::fatal("运行因内部错误而终止: " + mig::targetStateNow());
    }
}
