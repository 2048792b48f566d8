// The route table: one row for every route of the application, saying who may call it and what
// body it takes. The server reads the row from the request head, before any of the body, so a
// route that does not exist, a caller who may not call it, or a body of the wrong kind or size is
// answered without reading or parsing the body.
//
// To add a route: add its row to the table in route_table.cpp (method and pattern exactly as
// given to Router::get/post/...). A route without a row stops the application at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Who may call a route. The frame checks this before the body is read; handlers still ask
// require_user (and roles) themselves.
enum class Access {
  Public,  // anyone
  User,    // a signed-in person (session or gateway identity); others are sent to /login
  Admin,   // an administrator (in user mode the one person is); others are refused
  Code,    // a paired desktop helper: the handler checks the pairing code
};

// What body a route takes.
enum class BodyKind {
  None,   // none (a stray body of up to NONE_CAP bytes is read and ignored)
  Json,   // application/json, parsed and checked by the frame before the handler runs; an
          // empty body is allowed and reads as null
  Form,   // application/x-www-form-urlencoded, decoded into Request::form
  Files,  // multipart/form-data, file parts streamed to a private upload directory
};

inline constexpr uint64_t NONE_CAP = 64 << 10;
inline constexpr uint64_t JSON_CAP = 1 << 20;
inline constexpr uint64_t FORM_CAP = 1 << 20;
inline constexpr uint64_t FILES_CAP = 64ull << 30;

struct RouteRow {
  std::string method;   // "GET", "POST", "PUT", "PATCH" or "DELETE" (HEAD uses GET rows)
  std::string pattern;  // as given to the Router: "/api/x/{id}", "/static/{file:path}"
  Access access = Access::User;
  BodyKind body = BodyKind::None;
  uint64_t body_cap = 0;    // bytes; 0 means the kind's default cap above
  bool run_inline = false;  // cheap and never blocking: answered on the I/O thread
  bool outside = false;     // called by the suite gateway or the desktop helper: any Origin, any Host
  bool no_session = false;  // never reads the session cookie nor sets one (static files)

  // The cap in force: body_cap, or the default of the kind.
  uint64_t cap() const;
};

// Every row, in one table (route_table.cpp).
const std::vector<RouteRow>& route_table();
// The row for exactly this method and pattern; null when the table has none.
const RouteRow* find_route_row(std::string_view method, std::string_view pattern);

const char* access_name(Access a);
const char* body_kind_name(BodyKind b);

}  // namespace web
