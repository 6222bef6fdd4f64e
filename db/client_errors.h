#pragma once
// The texts of the client's and the server's errors.

#include <string>

#include "db/error.h"

namespace mig {

// The client library's number for a lost connection (the connection is then unusable).
bool isLostConnection(unsigned code);

// "Error %d (%s): %s" for server errors, "Error %d: %s" without SQLSTATE.
Error serverError(unsigned code, const char* sqlstate, const char* message);

// An error the client library reported for operation `op`: server errors as serverError; a
// failed connect as "dial NET ADDR: connect: <reason>" (or "lookup HOST: ..."); any other as
// "OP NET ADDR: <message> (client error N)".
Error describeClientError(const char* op, unsigned code, const char* sqlstate, const char* msg,
                          const std::string& net, const std::string& addr, const std::string& host,
                          unsigned port);

}  // namespace mig
