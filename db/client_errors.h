#pragma once
// The texts of the client's and the server's errors.

#include <optional>
#include <string>

#include "db/error.h"

namespace mig {

// The client library's number for a lost connection (the connection is then unusable).
bool isLostConnection(unsigned code);

// "Error %d (%s): %s" for server errors, "Error %d: %s" without SQLSTATE.
Error serverError(unsigned code, const char* sqlstate, const char* message);

// An error the client library reported for operation `op`: server errors as serverError; a
// failed connect as "dial NET ADDR: connect: <reason>" (or "lookup HOST: ..."); a connection
// lost by a time-out, when `timedOut` says what ran out, as "OP NET ADDR: timed out:
// <timedOut> (<message>, client error N)"; any other as "OP NET ADDR: <message> (client error
// N)".
Error describeClientError(const char* op, unsigned code, const char* sqlstate, const char* msg,
                          const std::string& net, const std::string& addr, const std::string& host,
                          unsigned port, const std::optional<std::string>& timedOut = {});

}  // namespace mig
