#include "web/frame/route_table.h"

namespace web {

namespace {
using A = Access;
using B = BodyKind;

// A helper command or result is a small JSON object (an action and a line of chat); a helper's
// state lists the meeting's participants.
constexpr uint64_t COMMAND_CAP = 16 << 10;
constexpr uint64_t STATE_CAP = 256 << 10;

// One row per route, grouped as the route groups are attached. `outside` rows are called by the
// suite gateway or the desktop helper and skip the same-origin and Host checks (a browser
// request to a pairing-code route must still come from this app's own pages): list them here
// and nowhere else. `run_inline` rows are answered on the I/O thread and must never block.
std::vector<RouteRow> make_table() {
  return {
      // Sign-in and identity
      {"GET", "/login", A::Public},
      {"GET", "/auth/google", A::Public},
      {"GET", "/auth/google/callback", A::Public},
      {"GET", "/auth/callback", A::Public},
      {"GET", "/logout", A::Public},
      {"POST", "/logout", A::Public, B::Form},

      // Setup, settings, the daily run and the Zoom connection. What changes the deployment is
      // for administrators (in user mode the one person is one).
      {"GET", "/setup", A::User},
      {"GET", "/settings", A::User},
      {"GET", "/api/setup/state", A::User},
      {"POST", "/api/setup/schedule", A::Admin, B::Json},
      {"POST", "/api/google/authorise", A::Admin, B::Json},
      {"GET", "/api/google/authorise", A::Admin},
      {"POST", "/api/google/forget", A::Admin, B::Json},
      {"GET", "/api/drive/root-folder", A::User},
      {"POST", "/api/drive/create-folder", A::Admin, B::Json},
      {"POST", "/api/settings", A::User, B::Json},
      {"GET", "/zoom/connect", A::User},
      {"GET", "/zoom/callback", A::Public},
      {"POST", "/zoom/disconnect", A::User, B::Json},
      {"GET", "/privacy", A::Public},
      // The first run's welcome page: its own gate lets in only this computer, and once the
      // copy is configured only administrators.
      {"GET", "/welcome", A::Public},
      {"GET", "/api/welcome/state", A::Public},
      {"POST", "/api/welcome/mode", A::Public, B::Json},
      {"POST", "/api/welcome/google-client", A::Public, B::Files, 256 << 10},
      {"POST", "/api/welcome/zoom", A::Public, B::Json},
      {"POST", "/api/welcome/reload", A::Public, B::Json},

      // Search and player
      {"GET", "/search", A::User},
      {"POST", "/api/search/keyword", A::User, B::Json, 256 << 10},
      {"POST", "/api/search/ai", A::User, B::Json, 256 << 10},
      {"GET", "/meetings/{folder_id}/watch", A::User},
      {"GET", "/api/transcript/{folder_id}", A::User},
      {"GET", "/api/media/{folder_id}/status", A::User},
      {"GET", "/api/media/{folder_id}", A::User},

      // Transcripts for the suite
      {"GET", "/api/meetings", A::User},
      {"GET", "/api/meetings/{folder_id}/transcript", A::User},
      // Task review
      {"GET", "/tasks", A::User},
      {"GET", "/api/tasks/proposals", A::User},
      {"POST", "/api/tasks/dismiss", A::User, B::Json},
      {"POST", "/api/tasks/create", A::User, B::Json},
      {"POST", "/api/tasks/add", A::User, B::Json},

      // Error reports
      {"POST", "/api/support/preview", A::User, B::Json, 16 << 10},
      {"POST", "/api/support/report", A::User, B::Json, 16 << 10},

      // Own task list
      {"GET", "/api/ttasks", A::User},
      {"POST", "/api/ttasks/save", A::User, B::Json},
      {"POST", "/api/ttasks/delete", A::User, B::Json},
      {"POST", "/api/ttasks/to-google", A::User, B::Json},

      // Whiteboard export and the shared model key
      {"GET", "/api/whiteboard/boards", A::User},
      {"POST", "/api/whiteboard/export", A::User, B::Json},
      {"GET", "/api/llm-key", A::User},

      // Drive folders and categories (refused outside user mode by the routes' own guard)
      {"GET", "/api/drive/picker-config", A::User},
      {"POST", "/api/drive/use-folder", A::User, B::Json},
      {"GET", "/api/drive/folder", A::User},
      {"GET", "/api/drive/categories", A::User},
      {"POST", "/api/drive/categories", A::User, B::Json},
      {"POST", "/api/drive/categories/{folder_id}", A::User, B::Json},
      {"DELETE", "/api/drive/categories/{folder_id}", A::User},
      {"POST", "/api/meetings/{folder_id}/move", A::User, B::Json},

      // Importing recordings
      {"GET", "/import", A::User},
      {"POST", "/api/import/upload", A::User, B::Files},
      {"GET", "/api/import/status/{job_id}", A::User},
      {"POST", "/api/import/link/check", A::User, B::Json},
      {"POST", "/api/import/link", A::User, B::Json},

      // Live facilitation. The desktop helper names its pairing code instead of signing in and
      // calls from outside any page; the stage window is a page of this app.
      {"GET", "/facilitate", A::User},
      {"GET", "/api/live/config", A::User},
      {"GET", "/api/live/people", A::User},
      {"GET", "/api/live/meetings", A::User},
      {"POST", "/api/live/signature", A::User, B::Json},
      {"POST", "/api/live/helper/pair", A::User, B::Json},
      {"GET", "/api/live/helper/status", A::User},
      {"GET", "/helper/download/{platform}", A::User},
      {"POST", "/api/live/helper/command", A::User, B::Json, COMMAND_CAP},
      {"POST", "/api/live/stage", A::User, B::Json},
      {"GET", "/api/live/stage", A::Code},
      {"GET", "/api/live/helper/poll", A::Code, B::None, 0, false, /*outside=*/true},
      {"POST", "/api/live/helper/state", A::Code, B::Json, STATE_CAP, false, /*outside=*/true},
      {"POST", "/api/live/helper/result", A::Code, B::Json, COMMAND_CAP, false, /*outside=*/true},

      // Go links and the stage window. The Drive proxy takes a pairing code or a signed-in user.
      {"GET", "/static/action-links.js", A::Public, B::None, 0, /*run_inline=*/true, false, /*no_session=*/true},
      {"GET", "/stage", A::Public},
      {"GET", "/go/{rest:path}", A::Public},
      {"POST", "/api/live/go", A::User, B::Json},
      {"GET", "/api/media/drive/{file_id}", A::Code},

      // The frame's own routes and the meeting pages
      {"GET", "/", A::Public},
      {"GET", "/demo/outside", A::User},
      {"GET", "/api/identity", A::Public, B::None, 0, /*run_inline=*/true},
      {"GET", "/static/{file:path}", A::Public, B::None, 0, /*run_inline=*/true, false, /*no_session=*/true},
      {"GET", "/meetings", A::User},
      {"GET", "/meetings/{folder_id}", A::User},
      {"GET", "/api/meeting-list", A::User},
      {"POST", "/api/summary/preview", A::User, B::Json},
      {"GET", "/api/summary-text/{folder_id}", A::User},
      {"GET", "/api/meetings/{folder_id}/segment-links", A::User},
      {"POST", "/api/meetings/{folder_id}/split-flag", A::User, B::Json},
      {"POST", "/api/meetings/{folder_id}/segments/times", A::User, B::Json},
      {"POST", "/api/meetings/{folder_id}/segments/bin-stale", A::User, B::Json},
      {"POST", "/api/cache/invalidate", A::Admin, B::Json},

      // Pipeline dashboard
      {"GET", "/pipeline", A::Admin},
      {"GET", "/api/pipeline/status", A::Admin},
      {"POST", "/api/pipeline/schedule", A::Admin, B::Json},
      {"GET", "/api/pipeline/log/{log_name:path}", A::Admin},
      {"GET", "/api/pipeline/log/", A::Admin},
      {"POST", "/api/pipeline/run", A::Admin, B::Json},
      {"POST", "/api/pipeline/stop", A::Admin, B::Json},
      {"GET", "/api/pipeline/version", A::Admin},
      {"POST", "/api/pipeline/update", A::Admin, B::Json},
  };
}
}  // namespace

uint64_t RouteRow::cap() const {
  if (body_cap) return body_cap;
  switch (body) {
    case BodyKind::None: return NONE_CAP;
    case BodyKind::Json: return JSON_CAP;
    case BodyKind::Form: return FORM_CAP;
    case BodyKind::Files: return FILES_CAP;
  }
  return NONE_CAP;
}

const std::vector<RouteRow>& route_table() {
  static const std::vector<RouteRow> table = make_table();
  return table;
}

const RouteRow* find_route_row(std::string_view method, std::string_view pattern) {
  for (const auto& row : route_table()) {
    if (row.method == method && row.pattern == pattern) return &row;
  }
  return nullptr;
}

const char* access_name(Access a) {
  switch (a) {
    case Access::Public: return "public";
    case Access::User: return "user";
    case Access::Admin: return "admin";
    case Access::Code: return "code";
  }
  return "?";
}

const char* body_kind_name(BodyKind b) {
  switch (b) {
    case BodyKind::None: return "none";
    case BodyKind::Json: return "json";
    case BodyKind::Form: return "form";
    case BodyKind::Files: return "files";
  }
  return "?";
}

}  // namespace web
