/*
 * Starts a database server through shell functions and makes it the tests' current server until
 * destruction. The shell that starts it ends at once, so the server's directory, process id and
 * socket are kept here and handed to a second shell for stopping.
 */
#include "tests/support/private_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/run_binary.h"

namespace mig::test {
namespace {

std::string serverLib() {
    return (std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "lib" / "server.sh")
        .string();
}

}  // namespace

PrivateServer::PrivateServer(std::string daemonArgs) {
    // Startup output goes to stderr, leaving stdout to the variable lines parsed below. Paths and
    // options arrive as $1 and $2, so quotes in them cannot break the command text.
    RunResult r = runProgram("/bin/bash",
                             {"-c",
                              "source \"$1\" && MIG_SERVER_ARGS=\"$2\" mig_server_start >&2 && "
                              "env | grep '^MIG_SERVER_'",
                              "private-server", serverLib(), daemonArgs},
                             {}, std::chrono::seconds(120));
    std::map<std::string, std::string> env;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them.
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    dir_ = env["MIG_SERVER_DIR"];
    pid_ = env["MIG_SERVER_PID"];
    socket_ = env["MIG_SERVER_SOCKET"];
    if (r.exitCode != 0 || dir_.empty() || env["MIG_SERVER_PORT"].empty()) {
        error_ = fmt::format(
            "scripts/lib/server.sh could not start a server with {:?} (exit "
            "{}{}):\n{}",
            daemonArgs, r.exitCode, r.timedOut ? ", timed out" : "", r.err);
        return;
    }
    info_.user = env["MIG_SERVER_USER"];
    info_.password = env["MIG_SERVER_PASSWORD"];
    info_.host = "127.0.0.1";
    info_.port = static_cast<unsigned>(std::stoul(env["MIG_SERVER_PORT"]));
    // Registers the address of the member, so the destructor must withdraw it before info_ goes
    // away.
    useServer(&info_);
}

PrivateServer::~PrivateServer() {
    useServer(nullptr);
    // Without a directory there is no server to stop.
    if (dir_.empty()) return;
    RunResult r = runProgram(
        "/bin/bash",
        {"-c",
         "source \"$1\" && MIG_SERVER_DIR=\"$2\" MIG_SERVER_PID=\"$3\" MIG_SERVER_SOCKET=\"$4\" "
         "MIG_SERVER_ADMIN=$(mig_find_binary mariadb-admin mysqladmin) && mig_server_stop",
         "private-server", serverLib(), dir_, pid_, socket_});
    if (r.exitCode != 0)
        std::fprintf(stderr, "stopping the private server in %s: %s\n", dir_.c_str(),
                     r.err.c_str());
}

}  // namespace mig::test
