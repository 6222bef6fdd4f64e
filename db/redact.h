#pragma once
// Secrets kept out of texts that reach the console: a server error may quote a bound value
// ("Duplicate entry '...' for key ..."), and a secret one must read *** there, as it does in
// the logged statement.

#include "db/error.h"
#include "db/value.h"

namespace mig {

// Replaces, in a failed status's text, the secret values among `params` with ***.
void redactSecrets(Status& st, const Values& params);

}  // namespace mig
