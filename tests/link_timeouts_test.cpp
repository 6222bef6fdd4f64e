// How a link that stops is noticed and told: the keep-alive options on every TCP connection,
// and the words for a connection lost to a time-out.

#include "db/link_timeouts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "db/connection_pool.h"
#include "db/db.h"
#include "tests/support/db_helpers.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using namespace std::chrono_literals;
using test::TempDatabase;

// Reads the keep-alive settings of a real pooled connection back from the kernel, then checks on
// plain values how timeoutCause() words a lost connection. Both sides rest on the same 120 s
// limit, which the socket options enforce and the message quotes. intOption() gives -2 when the
// kernel refuses the question, a value that no check expects.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0) return -2;
    return value;
}

// The values the README states: probes after a minute of silence, every 10 s, six of them,
// and as long for data that is never acknowledged: a dead peer is given up on after 2 min.
TEST(LinkTimeouts, EveryTcpConnectionProbesASilentPeer) {
    EXPECT_EQ(silentLinkLimit, 120s);
    TempDatabase tdb;
    test::Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    auto conn = h->pool().acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    const int fd = (*conn)->socketDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // 60 s of silence and 6 probes 10 s apart add up to the 120 s of silentLinkLimit, so a change
    // to one of these values has to be matched in the others.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    // This option is in milliseconds, while the keep-alive ones are in seconds.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
    // Given back only after the checks, since the descriptor belongs to the connection.
    h->pool().release(std::move(*conn));
}

TEST(LinkTimeouts, ATimeOutNamesWhatRanOut) {
    // The arguments are the connect, read and write limits in that order; 0ms stands for a limit
    // that is not set.
    auto dsn = [](std::chrono::milliseconds connect, std::chrono::milliseconds read,
                  std::chrono::milliseconds write) {
        Dsn d;
        d.connectTimeout = connect;
        d.readTimeout = read;
        d.writeTimeout = write;
        return d;
    };
    // A limit is named once the elapsed time has reached it: at 3001 ms a read limit of 3 s is
    // named and a write limit of 30 s is not. A limit of 1500 ms counts as 2 s, so its row waits
    // 2000 ms.
    const struct {
        const char* what;
        Dsn dsn;
        // While connecting, the connect limit is the one named, even though the 1 s read limit in
        // that row has passed as well.
        bool connecting;
        std::chrono::milliseconds elapsed;
        // Empty when the connection was lost too early for a limit to explain it, as after 40 ms
        // with a read limit of 5 s.
        std::optional<std::string> cause;
    } cases[] = {
        {"the read time-out", dsn(0ms, 5000ms, 0ms), false, 5003ms,
         "nothing came through within readTimeout=5s"},
        {"the write time-out", dsn(0ms, 0ms, 2000ms), false, 2001ms,
         "nothing came through within writeTimeout=2s"},
        {"either, both passed", dsn(0ms, 5000ms, 5000ms), false, 5002ms,
         "nothing came through within readTimeout=5s or writeTimeout=5s"},
        {"the shorter one only", dsn(0ms, 3000ms, 30000ms), false, 3001ms,
         "nothing came through within readTimeout=3s"},
        {"a part of a second counts whole", dsn(0ms, 1500ms, 0ms), false, 2000ms,
         "nothing came through within readTimeout=1500ms (which the client counts as 2 s)"},
        {"the connect time-out while connecting", dsn(3000ms, 1000ms, 0ms), true, 3000ms,
         "nothing came through within timeout=3s"},
        {"keep-alive without time-outs", dsn(0ms, 0ms, 0ms), false, 121000ms,
         "the link went silent: the server answered no TCP keep-alive probe, and the tool "
         "gives up on a silent link after 120 s"},
        {"keep-alive before a longer read time-out", dsn(0ms, 600000ms, 0ms), false, 120500ms,
         "the link went silent: the server answered no TCP keep-alive probe, and the tool "
         "gives up on a silent link after 120 s"},
        {"too soon for any", dsn(0ms, 5000ms, 0ms), false, 40ms, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeoutCause(c.dsn, c.connecting, c.elapsed), c.cause) << c.what;
}

}  // namespace
}  // namespace mig
