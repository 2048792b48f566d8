// How the Google service clients (Drive, Sheets, Tasks) get an access token: a callable that
// returns a currently valid one, refreshing as needed. google_auth supplies the real source for
// the account mode; tests can hand in any source the fake cloud accepts.
#pragma once

#include <functional>
#include <string>

namespace google_auth {
using TokenSource = std::function<std::string()>;

// Tells the account's credentials that Google refused `token` (401 from an API): the next token
// asked for is a fresh one (the user grant is refreshed, the service account's token minted
// again) instead of this one. Tokens this process did not hand out are ignored.
void token_rejected(const std::string& token);
}
