#pragma once
// Runs a program as an operator would and captures what it says.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mig::test {

struct RunResult {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    int exitCode = -1;      // the exit status; -1 when the program did not exit normally
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timedOut = false;  // killed because it ran past the timeout
    bool started = true;    // false when it could not be executed at all (see err)
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Told the program's process id once it is started, on the thread that runs it, so that a test
// can signal it; and 0 right before it is reaped, after which the id may be another process's.
using PidWatch = std::function<void(int pid)>;

// Runs `path` with `args` (argv[1]...), the test's environment plus `extraEnv` (which
// overrides variables of the same name), standard input from /dev/null. Both outputs are
// read as they come, so a chatty program cannot block on a full pipe. A program still
// running after `timeout` is killed (SIGKILL) and reported with timedOut set.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const EnvVars& extraEnv = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(120),
                     const PidWatch& watch = {});

// runProgram on the built migrate_paid_users binary.
RunResult runBinary(const std::vector<std::string>& args, const EnvVars& extraEnv = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(120),
                    const PidWatch& watch = {});

// The path of the built migrate_paid_users binary.
const char* binaryPath();

}  // namespace mig::test
