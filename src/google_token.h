// How the Google service clients (Drive, Sheets, Tasks) get an access token: a callable that
// returns a currently valid one, refreshing as needed. google_auth supplies the real source for
// the account mode; tests can hand in any source the fake cloud accepts.
#pragma once

#include <functional>
#include <string>

namespace google_auth {
using TokenSource = std::function<std::string()>;
}
