/*
 * Forks and executes a program, collects its two output streams until both end or time runs out,
 * then reaps it and fills one RunResult. runProgram does the work and runBinary only supplies the
 * path. Two pipes carry output, and a third brings back the errno of a failed exec. The parent
 * must close its copies of the write ends before it reads, because a pipe ends only once no
 * process holds its write end.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace mig::test {
namespace {

// Setting the descriptor to -1 makes a second call harmless, and lets the error paths close pipes
// that were never opened.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The child's environment: ours, with `extra` replacing or adding variables.
std::vector<std::string> buildEnvironment(const EnvVars& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c".
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

const char* binaryPath() { return MIG_BINARY; }

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const EnvVars& extraEnv, std::chrono::milliseconds timeout,
                     const PidWatch& watch) {
    RunResult result;
    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> envStrings = buildEnvironment(extraEnv);
    // These arrays only point into path, args and envStrings, which must stay unchanged until the
    // exec. The casts satisfy execve's signature; it does not write to the strings.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        result.started = false;
        result.err = std::string("pipe: ") + std::strerror(errno);
        closeFd(outPipe[0]), closeFd(outPipe[1]), closeFd(errPipe[0]), closeFd(errPipe[1]);
        return result;
    }
    // An exec failure is reported through this pipe; it closes by itself on a successful exec.
    int execPipe[2] = {-1, -1};
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        result.started = false;
        result.err = std::string("pipe: ") + std::strerror(errno);
        closeFd(outPipe[0]), closeFd(outPipe[1]), closeFd(errPipe[0]), closeFd(errPipe[1]);
        return result;
    }

    pid_t pid = fork();
    if (pid < 0) {
        result.started = false;
        result.err = std::string("fork: ") + std::strerror(errno);
        for (int* fd :
             {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &execPipe[0], &execPipe[1]})
            closeFd(*fd);
        return result;
    }
    if (pid == 0) {
        // Its own process group, so a timeout also ends whatever the program started.
        setpgid(0, 0);
        int devNull = open("/dev/null", O_RDONLY);
        // dup2 leaves close-on-exec off on the copy, so descriptors 0, 1 and 2 survive the exec
        // while the pipe ends they came from close.
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        int err = errno;
        ssize_t ignored = write(execPipe[1], &err, sizeof err);
        (void)ignored;
        // Reached only when execve failed. _exit skips the exit handlers and the flushing of stdio
        // buffers copied from the parent, which could otherwise print the test's own output twice.
        _exit(127);
    }

    setpgid(pid, pid);  // as the child does: whichever runs first, the group exists
    if (watch) watch(pid);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(execPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int openCount = 2;
    char buf[65536];
    while (openCount > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // The negative id addresses the whole process group, so children of the program that
            // still hold the pipes die too.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // Waits at most one second at a time, which also keeps a long timeout within int; the loop
        // then works out the time left afresh.
        int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            result.err += std::string("\npoll: ") + std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents too, so the remaining bytes are read before read gives 0 and
            // the stream is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;  // poll ignores negative descriptors
                --openCount;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);

    int status = 0;
    // Until it is reaped the id stays its own, even once it has ended.
    if (watch) watch(0);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }

    // The child is gone, so this read cannot block waiting for it: it gets a whole errno after a
    // failed exec, or end of file after a good one. On failure the message replaces err, while
    // exitCode keeps the child's 127.
    int execErr = 0;
    if (read(execPipe[0], &execErr, sizeof execErr) == static_cast<ssize_t>(sizeof execErr)) {
        result.started = false;
        result.err = "cannot execute " + path + ": " + std::strerror(execErr);
    }
    closeFd(execPipe[0]);
    return result;
}

RunResult runBinary(const std::vector<std::string>& args, const EnvVars& extraEnv,
                    std::chrono::milliseconds timeout, const PidWatch& watch) {
    return runProgram(MIG_BINARY, args, extraEnv, timeout, watch);
}

}  // namespace mig::test
