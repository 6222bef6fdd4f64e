/*
 * Lets tests watch the db layer from outside: it records the statement texts and log output of a
 * handle, reads rows and session counters back through it, and kills a connection from a second
 * session. A Recorder shares its wire list and log with the settings it hands out, so a test opens
 * a handle with openRecorded and then reads its traffic from the Recorder. Helpers that take a
 * source location report a failure at the caller's line and return a fallback such as nullptr, -1
 * or zeroed counters, so the test runs on and has to cope with that value.
 */
#include "tests/support/db_helpers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/raw_connection.h"

namespace mig::test {
namespace {

// ADD_FAILURE_AT marks the test as failed without leaving the function, so callers have to return
// their own fallback afterwards.
void failAt(const std::source_location& loc, const std::string& message) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << message;
}

}  // namespace

MemoryFile::MemoryFile() { file_ = open_memstream(&buf_, &size_); }

// The stream may still write to the buffer while closing, so it is closed first; the buffer
// belongs to the caller of open_memstream and has to be freed separately.
MemoryFile::~MemoryFile() {
    if (file_) std::fclose(file_);
    std::free(buf_);
}

std::string MemoryFile::text() const {
    // open_memstream brings buf_ and size_ up to date only on a flush or close, so reading them
    // without this could miss the latest output.
    std::fflush(file_);
    return std::string(buf_ ? buf_ : "", size_);
}

std::string MemoryFile::take() {
    std::string all = text();
    std::string fresh = all.substr(taken_);
    // Positions count from the start of the stream: with 10 bytes taken and 15 written in total,
    // the next call returns the last 5.
    taken_ = all.size();
    return fresh;
}

// logOut_ is declared before log_ in the class, so the file exists when the log is built on it.
Recorder::Recorder(std::chrono::nanoseconds slowThreshold)
    : wire_(std::make_shared<std::vector<std::string>>()),
      logOut_(std::make_shared<MemoryFile>()),
      log_(std::make_shared<StatementLog>(StatementLogSettings{.slowThreshold = slowThreshold},
                                          logOut_->file())) {}

DbSettings Recorder::settings() const {
    DbSettings s;
    s.log = log_;
    // The observer holds the list itself and not this Recorder, so the list lives as long as the
    // observer does.
    auto wire = wire_;
    s.wireObserver = [wire](std::string_view sql) { wire->emplace_back(sql); };
    return s;
}

std::vector<std::string> Recorder::wireSince(size_t from) const {
    // Checked first because an iterator beyond the end would be undefined; a position equal to the
    // size also gives an empty list.
    if (from >= wire_->size()) return {};
    return std::vector<std::string>(wire_->begin() + static_cast<std::ptrdiff_t>(from),
                                    wire_->end());
}

std::unique_ptr<DbHandle> openRecorded(const std::string& dsn, const Recorder& rec,
                                       std::source_location loc) {
    auto h = openDb(dsn, rec.settings());
    if (!h.ok()) {
        failAt(loc, "openDb failed: " + h.error().message);
        return nullptr;
    }
    return std::move(h.value());
}

Result<ValueRows> fetchRows(DbRef db, std::string_view sql, const Values& params) {
    ValueRows out;
    RowHandler h;
    h.row = [&](std::span<const Value> row) -> Status {
        out.emplace_back(row.begin(), row.end());
        return {};
    };
    if (Status st = runQuery(db, sql, params, h); !st.ok()) return st.error();
    return out;
}

PreparedCounters preparedCounters(DbRef db, std::source_location loc) {
    auto rows = fetchRows(db,
                          "SHOW SESSION STATUS WHERE Variable_name IN "
                          "('Com_stmt_prepare', 'Com_stmt_execute', 'Com_stmt_close')");
    PreparedCounters c;
    if (!rows.ok()) {
        failAt(loc, "reading the session's statement counters: " + rows.error().message);
        return c;
    }
    for (const auto& row : *rows) {
        const std::string* name = row.size() == 2 ? row[0].get<std::string>() : nullptr;
        const std::string* value = row.size() == 2 ? row[1].get<std::string>() : nullptr;
        if (!name || !value) {
            failAt(loc, "unexpected row shape in SHOW SESSION STATUS");
            continue;
        }
        int64_t n = std::stoll(*value);
        if (*name == "Com_stmt_prepare") c.prepare = n;
        if (*name == "Com_stmt_execute") c.execute = n;
        if (*name == "Com_stmt_close") c.close = n;
    }
    return c;
}

int64_t connectionIdOf(DbRef db, std::source_location loc) {
    auto ids = queryIdList(db, "SELECT CONNECTION_ID()");
    if (!ids.ok() || ids->size() != 1) {
        failAt(loc, "SELECT CONNECTION_ID() failed: " +
                        (ids.ok() ? std::string("not one row") : ids.error().message));
        return -1;
    }
    return ids->front();
}

void killConnection(int64_t id, std::source_location loc) {
    RawConnection raw;
    std::string err = raw.tryExec(fmt::format("KILL CONNECTION {}", id));
    if (!err.empty()) {
        failAt(loc, fmt::format("KILL CONNECTION {}: {}", id, err));
        return;
    }
    // The server closes the socket before it drops the session from the process list, so
    // once the id is gone the client side can see the connection closed.
    // A session ends once it has rolled its transaction back, which for one of thousands of
    // rows on a loaded machine takes a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string query =
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {}", id);
    while (raw.scalar(query, loc) != "0") {
        if (std::chrono::steady_clock::now() > deadline) {
            failAt(loc, fmt::format("connection {} still listed 120 s after KILL", id));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

unsigned closedLocalPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        ADD_FAILURE() << "cannot find a free port on 127.0.0.1";
        return 1;
    }
    unsigned port = ntohs(addr.sin_port);
    close(fd);  // bound but never listening: connects to it are refused
    return port;
}

std::string regexEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string hexOf(std::string_view bytes) {
    std::string out;
    // The unsigned type matters: as a signed char the byte 0xC3 would be -61 and print as -3D.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

}  // namespace mig::test
