// Whether a connection can still carry a statement: looked at before the pool hands an idle
// one out again, without a round trip, and asked of the server by ping.

#include <poll.h>

#include "db/connection.h"

namespace mig {

bool Connection::looksDead() const {
    if (broken_ || !mysql_) return true;
    int fd = socketDescriptor();
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return true;
    if (r == 0) return false;
    // Readable while idle: either the peer closed it (EOF) or sent an unasked packet (such as
    // the notice of a killed connection). Neither can carry a new statement.
    return true;
}

Status Connection::ping() {
    if (broken_) return makeError("invalid connection");
    beginOperation();
    if (mysql_ping(mysql_) != 0) return connError("ping");
    return {};
}

}  // namespace mig
