#pragma once
// Secrets kept out of texts that reach the console. A server error may quote a bound value
// ("Duplicate entry '1183-tok-17f7...' for key ..."), anywhere inside a quoted value, cut
// short and with the characters it cannot show replaced; a secret must read *** there, as it
// does in the logged statement. The DSN's password goes through the same rule wherever the
// client or the server could echo it.

#include <string>
#include <string_view>

#include "db/error.h"
#include "db/value.h"

namespace mig {

// Hides in `text`, from `from` on, behind ***: every occurrence of `secret`, and each leading
// part of it (4 bytes or more, as written and as shown) that ends where the server cuts a
// quoted value short (before "..." or the closing quote), in the forms the server writes it:
// each character other than printable ASCII may read "?" (a character that the message's
// character set cannot show, such as an emoji in a utf8mb3 message), "\xHH" byte by byte (a
// binary column), or "\HHHH" (a character that the character set of results lacks). A part
// from a character that a column could not store on, quoted byte by byte up to a cut
// ("Incorrect string value: '\xF0\x9F\x98\x80-a...'"), goes too. A secret under 4 bytes
// counts only where no letter or digit touches it, so that it never blots out a piece of a
// word or a number. An empty secret hides nothing.
void redactSecret(std::string& text, std::string_view secret, size_t from = 0);

// The same in an error's text for `secret`; the leading "Error N (SQLSTATE): " of a server or
// client error is kept as it is.
void redactSecret(Error& error, std::string_view secret);

// Every secret text among `params`, in a failed status.
void redactSecrets(Status& st, const Values& params);

}  // namespace mig
