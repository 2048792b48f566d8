/*
 * Builds the meetings list page, the single-meeting page and their JSON helpers, and handles edits
 * to a meeting's segment times, stale clips and split flag. Pages are rendered into "base.html" by
 * render_page; the list and detail go through the reader's kept text, keyed by the string
 * page_variant builds, so a repeat request with the same user, scope, roles and templates gets the
 * kept body. Each route has a quick handler that answers only from what is already kept and
 * returns false otherwise. Edits write to the meeting sheet's Segments tab and to Drive, then
 * after_change clears the folder's ledger entries and the reader's cache so later pages are
 * rebuilt.
 */
#include "web/meeting_pages.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/hms.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "phase4.h"
#include "pipeline_status.h"
#include "processed_state.h"
#include "runtime_paths.h"
#include "segment_folders.h"
#include "web/app.h"
#include "web/auth.h"

namespace web {

namespace {

constexpr const char* SEGMENTS_TAB = "Segments";
constexpr const char* MEETING_NOT_FOUND = "Meeting not found";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
constexpr const char* JSON_TYPE = "application/json";  // as Response::json sends

// The prefix length comes from base::utf8_prefix_len, so the cut follows that function's rule for
// where a UTF-8 text may end; the routes use it to bound error texts to 300.
std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

// A row that is not an object, a missing key and a non-string value (a number in a cell, say) all
// read as "".
std::string cell(const Json& row, const char* key) {
  if (!row.is_object()) return "";
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sheet rows are plain text maps; a column the row lacks reads as "".
std::string cell(const sheets::Row& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() ? it->second : std::string();
}

// The truth of a JSON value as the browser means it: null, false, 0, "" and empty lists or
// objects are false.
bool truthy(const Json& v) {
  // Only the value's own content counts: the text "false" or "0" is non-empty and so true, while
  // the number 0 and 0.0 are false.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Template values: an empty text becomes null, which sections treat as false (the template
// engine counts every text, even an empty one, as true).
Json shown(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }


// The finder takes (parent, name) but the client takes (name, parent), so the lambda swaps them;
// it holds `drive` by reference and is only used within the call that made it.
segment_folders::FindFolder finder(gdrive::GoogleDriveClient& drive) {
  return [&drive](const std::string& parent, const std::string& name) { return drive.find_folder(name, parent); };
}

// The page's view of a meeting detail: rows with plain keys for the template, and the texts to
// share.
Json meeting_page_context(App& app, const User& user, const Json& meeting) {
  // Each segment gets a 1-based number for display; index 2 with no topic name shows "Topic 3".
  Json segments = Json::array();
  const std::string folder_name = meeting.value("folder_name", "");
  for (const Json& seg : meeting["segments"]) {
    // The sheet title is shown only when it differs from the topic name, so the page does not
    // print the same words twice.
    std::string name = topic_name(seg, folder_name);
    std::string title = base::trim(cell(seg, "Title"));
    segments.push_back(Json{{"index", seg.value("segment_index", 0)},
                            {"number", seg.value("segment_index", 0) + 1},
                            {"name", name.empty() ? "Topic " + std::to_string(seg.value("segment_index", 0) + 1) : name},
                            {"title", shown(title != name ? title : "")},
                            {"start", base::trim(cell(seg, "Start Time"))},
                            {"end", base::trim(cell(seg, "End Time"))},
                            {"summary", shown(base::trim(cell(seg, "Summary")))},
                            {"attendees", shown(base::trim(cell(seg, "Key Attendees")))}});
  }
  // Rows without action text are dropped, and a due date of "not specified" in any letter case is
  // shown as no date.
  Json actions = Json::array();
  for (const Json& a : meeting["actions"]) {
    std::string action = base::trim(cell(a, "Action"));
    if (action.empty()) continue;
    std::string due = base::trim(cell(a, "Due Date"));
    if (base::lower(due) == "not specified") due.clear();
    actions.push_back(Json{{"action", action}, {"owner", shown(base::trim(cell(a, "Assigned To")))}, {"due", shown(due)}});
  }
  Json decisions = Json::array();
  for (const Json& d : meeting["decisions"]) {
    std::string text = base::trim(cell(d, "Decision"));
    if (!text.empty()) decisions.push_back(Json{{"decision", text}});
  }
  // A meeting without a title falls back to its folder name for the heading.
  std::string heading = meeting.value("title", "");
  if (heading.empty()) heading = meeting.value("folder_name", "");
  return Json{{"title", heading},
              {"folder_url", folder_url(meeting.value("folder_id", ""))},
              {"date", shown(meeting.value("date", ""))},
              {"time", shown(meeting.value("time", ""))},
              {"category", shown(meeting.value("category", ""))},
              {"user", user_view(user)},
              {"meeting", meeting},
              {"segments_view", segments},
              {"actions_view", actions},
              {"decisions_view", decisions},
              {"has_segments", !segments.empty()},
              {"has_actions", !actions.empty()},
              {"has_decisions", !decisions.empty()},
              {"segment_count", segments.size()},
              {"split_on", meeting.value("is_exec", false)},
              {"sheet_url", meeting["spreadsheet_url"]},
              {"share_text", app.summary().format_meeting_summary(meeting)}};
}

// The demo's clip links: a clip plays in the app's player from its topic's start, and its
// transcript opens there too, instead of Drive's viewer of a file that exists only in the demo.
Json player_links(Json links, const Json& meeting) {
  // Every clip and transcript link of the meeting points at the same watch page; only the start
  // time differs.
  const std::string watch = "/meetings/" + base::percent_encode(meeting.value("folder_id", "")) + "/watch";
  const Json& segments = meeting["segments"];
  for (Json& l : links) {
    // An index past the end of the meeting's segments gives no start, so the link opens the player
    // with no "?t=".
    size_t i = l.value("segment_index", 0);
    std::string start = i < segments.size() ? base::trim(cell(segments[i], "Start Time")) : "";
    std::string at = watch + (start.empty() ? "" : "?t=" + base::percent_encode(start));
    // Only links that were present are replaced; an empty video or transcript link stays empty.
    if (!l.value("video_url", "").empty()) l["video_url"] = at;
    if (!l.value("transcript_url", "").empty()) l["transcript_url"] = at + "#transcript-head";
  }
  return links;
}

// The user's meeting types, or an empty list.
Json types_of(const Labels& types) {
  // Absent labels and an empty label list both give [], which the template treats alike.
  Json out = Json::array();
  if (types) {
    for (const auto& t : *types) out.push_back(t);
  }
  return out;
}

// Renders page `name` inside "base.html". The layout only needs the title and the user, so it
// gets those alone: converting a long page context for the template engine a second time
// doubled the cost of the meetings list.
std::string render_page(App& app, const std::string& name, const Json& ctx) {
  // A context without "user" gets null, so the layout renders as signed out rather than failing on
  // a missing key.
  Json layout = {{"title", ctx.value("title", "")}, {"user", ctx.contains("user") ? ctx["user"] : Json(nullptr)}};
  layout["content"] = app.templates().render(name, ctx);
  return app.templates().render("base.html", layout);
}

// Clears what a change makes stale: the meeting's ledger entries and the reader's cache.
void after_change(App& app, const std::string& folder_id) {
  // Both steps run after each successful edit; clearing only the reader's cache would leave the
  // ledger treating the folder as already processed.
  processed_state::clear_folder(folder_id);
  app.reader().invalidate();
}

}  // namespace

// ----- Plain operations -----

namespace {

// The meetings page's context without its list.
Json meetings_page_frame(const User& user, const Labels& types) {
  // Every key the template tests is set here, so a page that stops early (no folder, failed
  // listing) still renders with its defaults.
  return Json{{"title", "Meetings"},
              {"user", user_view(user)},
              {"meetings", Json::array()},
              {"types", types_of(types)},
              {"type_options", Json::array()},
              {"folder_missing", false},
              {"folder_unset", false},
              {"not_connected", ""},
              {"connection_failed", false},
              {"local_mode", config::user_mode()}};
}

// The distinct meeting types of a list, sorted.
Json types_in(const Json& meetings) {
  // The set gives sorted, distinct types; meetings without a type add "", which is dropped: ["b",
  // "", "a", "b"] gives ["a", "b"].
  std::set<std::string> seen;
  for (const Json& m : meetings) seen.insert(m.value("meeting_type", ""));
  Json out = Json::array();
  for (const auto& t : seen) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Puts the list's first page in the page's context (newest first), with the types found in the
// whole list and how many meetings there are. A list that is only the newest meetings (not
// `complete`) leaves the count to the page, which asks for it while the person reads.
void fill_meetings(Json& ctx, const Json& meetings, bool complete = true) {
  // Types come from the whole list, not just the first page, so the filter offers every type at
  // once.
  ctx["type_options"] = types_in(meetings);
  Json first = meetings_list_page(meetings, MeetingsQuery{});
  ctx["meetings"] = std::move(first["rows"]);
  ctx["meeting_count"] = meetings.size();
  ctx["count_pending"] = !complete;
  ctx["has_meetings"] = !meetings.empty();
  // An incomplete list always claims more rows, since its true size is not known yet.
  ctx["has_more"] = !complete || !first["next"].is_null();
  ctx["page_rows"] = MEETINGS_PAGE_ROWS;
}

}  // namespace

namespace {

// The meetings of one page of the list, newest first, and how many match the filters.
struct PageRows {
  std::vector<const Json*> rows;
  size_t matched = 0;
};

// `find` is trimmed and lowercased once; each row's searchable text is lowercased per row, so the
// match ignores letter case on both sides.
PageRows page_rows(const Json& meetings, const MeetingsQuery& query) {
  const std::string find = base::lower(base::trim(query.find));
  auto matches = [&](const Json& m) {
    // The type filter is an exact match on meeting_type, applied before any text search.
    if (!query.type.empty() && m.value("meeting_type", "") != query.type) return false;
    if (find.empty()) return true;
    std::string text;
    // What the row shows, as the page filters the rows it holds.
    for (const char* key : {"date", "time", "title", "category", "meeting_type", "summary", "facts"}) {
      text += m.value(key, "");
      text += ' ';
    }
    return base::lower(text).find(find) != std::string::npos;
  };
  PageRows page;
  // Newest first: the listing is by folder name, so by date ascending; folders without a date
  // come after every dated one (see is_dated_name).
  for (bool dated : {true, false}) {
    // Walking from the end gives newest first; the dated pass runs before the undated one, so
    // undated folders always close the list.
    for (auto it = meetings.rbegin(); it != meetings.rend(); ++it) {
      if (is_dated_name(it->value("folder_name", "")) != dated || !matches(*it)) continue;
      // `matched` counts every match, while rows are kept only in the window [offset, offset +
      // limit): with offset 20, limit 20 and 45 matches, rows are matches 20 to 39 and matched is
      // 45.
      if (page.matched >= query.offset && page.rows.size() < query.limit) page.rows.push_back(&*it);
      ++page.matched;
    }
  }
  return page;
}

// With offset 20 and 20 rows of 45 matched, next is 40; with 35 matched, end 35 is not below 35,
// so next is null. A zero limit always gives null, since the same offset would come back forever.
Json next_offset(const MeetingsQuery& query, const PageRows& page) {
  size_t end = query.offset + page.rows.size();
  return end < page.matched && query.limit > 0 ? Json(end) : Json();
}

}  // namespace

// "total" is the size of the whole list whatever the filters; "matched" is what the filters left.
Json meetings_list_page(const Json& meetings, const MeetingsQuery& query) {
  PageRows page = page_rows(meetings, query);
  Json rows = Json::array();
  for (const Json* m : page.rows) rows.push_back(*m);
  Json out{{"total", meetings.size()},
           {"matched", page.matched},
           {"offset", query.offset},
           {"rows", std::move(rows)},
           {"next", next_offset(query, page)}};
  // Types are added only when asked, as they need a pass over every meeting.
  if (query.types) out["types"] = types_in(meetings);
  return out;
}

// The text holds the same fields as meetings_list_page, built by hand so each row is dumped
// straight from the shared list.
std::string meetings_list_page_text(const Json& meetings, const MeetingsQuery& query) {
  PageRows page = page_rows(meetings, query);
  // Each row is written straight from the kept list: copying the rows into a page first cost
  // as much as writing them.
  std::string out = "{\"total\":" + std::to_string(meetings.size()) + ",\"matched\":" + std::to_string(page.matched) +
                    ",\"offset\":" + std::to_string(query.offset) + ",\"rows\":[";
  for (size_t i = 0; i < page.rows.size(); ++i) {
    if (i) out += ',';
    out += page.rows[i]->dump();
  }
  // next is dumped from Json, so it reads null or a number as in the Json form.
  out += "],\"next\":" + next_offset(query, page).dump();
  if (query.types) out += ",\"types\":" + types_in(meetings).dump();
  out += "}";
  return out;
}

// In user mode a person without a meetings folder gets folder_unset and no listing at all.
Json meetings_page_context(App& app, const User& user) {
  auto [types, keywords] = app._labels(user);
  Json ctx = meetings_page_frame(user, types);
  std::optional<std::string> root = app._root_for(user);
  if (config::user_mode() && !root) {
    ctx["folder_unset"] = true;
    return ctx;
  }
  try {
    fill_meetings(ctx, app.reader().list_accessible_meetings(user.email, app.roles(), root, types, keywords));
  } catch (const MeetingFolderMissing&) {
    ctx["folder_missing"] = true;
  } catch (const std::exception& e) {
    ctx["not_connected"] = std::string(e.what());
    ctx["connection_failed"] = true;  // the template cannot test a text for emptiness
  }
  return ctx;
}

namespace {

// The person's scope: their meetings folder and labels (user mode; absent otherwise).
struct Scope {
  std::optional<std::string> root;
  Labels types, keywords;
};

// Both labels and root come from the App for this user; the routes build one Scope per request and
// pass it to every reader call.
Scope scope_of(App& app, const User& user) {
  auto [types, keywords] = app._labels(user);
  return Scope{app._root_for(user), std::move(types), std::move(keywords)};
}

// Everything but the list or detail that a kept page depends on: the same value and variant
// make the same page.
std::string page_variant(App& app, const User& user, const Scope& scope, const Json& extra) {
  // The keywords are null when absent and a list when present, so "no keywords" and "empty
  // keywords" give different variants and are not kept as one page.
  Json view = user_view(user);
  Json variant = {{"user", view},
                  {"root", scope.root ? Json(*scope.root) : Json()},
                  {"types", types_of(scope.types)},
                  {"keywords", scope.keywords ? types_of(scope.keywords) : Json()},
                  {"layout", app.templates().layout_extras(view)},
                  {"base", app.templates().base_path()},
                  {"roles", app.roles().generation()},
                  {"extra", extra}};
  // The dump is the variant key; any input that changes a page must be in this object or a stale
  // page will be answered.
  return variant.dump();
}

// The meeting page's own inputs beyond the detail: its split tickbox.
Json meeting_extra(const std::string& folder_id) {
  // An unset override is null, which differs from an explicit false, so ticking and unticking give
  // distinct variants.
  auto on = config::split_override(folder_id);
  return Json{{"split_override", on ? Json(*on) : Json()}};
}

}  // namespace

// Order of tries: the kept page, then a full keep when the newest listing already covered
// everything, else a partial page with a background listing. The user-mode page with no folder and
// any failure are built by fresh() and never kept.
std::shared_ptr<const KeptBody> meetings_page_html(App& app, const User& user) {
  Scope scope = scope_of(app, user);
  auto fresh = [&] {
    return std::make_shared<const KeptBody>(render_page(app, "meetings.html", meetings_page_context(app, user)));
  };
  if (config::user_mode() && !scope.root) return fresh();
  Json frame = meetings_page_frame(user, scope.types);
  const std::string variant = page_variant(app, user, scope, Json());
  DataReader& reader = app.reader();
  try {
    if (auto kept = reader.kept_meetings_text(user.email, variant)) return kept;
    // The newest meetings alone come from Drive in one short listing; all of them take a page of
    // Drive's per thousand. The page shows the newest at once and the rest is listed meanwhile.
    auto head = reader.newest_meetings(user.email, app.roles(), scope.root, scope.types, scope.keywords,
                                       MEETINGS_PAGE_ROWS);
    // When the short listing held every meeting, meetings_text builds the page from the callback
    // and keeps it under the variant.
    if (head.complete) {
      return reader.meetings_text(user.email, app.roles(), scope.root, scope.types, scope.keywords, variant,
                                  [&](const Json& meetings) {
                                    Json ctx = frame;
                                    fill_meetings(ctx, meetings);
                                    return render_page(app, "meetings.html", ctx);
                                  });
    }
    Json ctx = frame;
    // count_pending is set, so the page asks for the count itself while the full listing runs.
    fill_meetings(ctx, *head.meetings, false);
    auto page = std::make_shared<const KeptBody>(render_page(app, "meetings.html", ctx));
    reader.list_meetings_in_background(user.email, app.roles(), scope.root, scope.types, scope.keywords);
    return page;
  } catch (const std::exception&) {
    // The failure pages are built as ever (nothing of them is kept).
    return fresh();
  }
}

// Returns null only when the meeting's folder is missing; other failures leave this function, and
// the route answers those with a redirect to the list.
std::shared_ptr<const KeptBody> meeting_page_html(App& app, const User& user, const std::string& folder_id) {
  Scope scope = scope_of(app, user);
  try {
    return app.reader().meeting_text(folder_id, user.email, app.roles(), scope.root, scope.types, scope.keywords,
                                     page_variant(app, user, scope, meeting_extra(folder_id)),
                                     [&](const Json& meeting) {
                                       return render_page(app, "meeting.html", meeting_page_context(app, user, meeting));
                                     });
  } catch (const MeetingFolderMissing&) {
    return nullptr;
  }
}

namespace {

// The kept pages, answered without Drive, Sheets or a worker: false when not kept.
bool quick_meetings_page(App& app, Request& req, Response& res) {
  // Each false return means nothing was sent on `res`.
  auto user = current_user(req);
  if (!user) return false;
  Scope scope = scope_of(app, *user);
  // Mirrors meetings_page_html, which never keeps the folder-unset page, so there is nothing to
  // look up.
  if (config::user_mode() && !scope.root) return false;
  auto page = app.reader().kept_meetings_text(user->email, page_variant(app, *user, scope, Json()));
  if (!page) return false;
  res.send_kept(std::move(page), HTML_TYPE);
  return true;
}

// The query of GET /api/meeting-list: "type", "find", "offset" (digits; anything else is 0),
// "limit" (digits, at most a page; anything else is a page) and "types" ("1" asks for them).
MeetingsQuery list_query(const Request& req) {
  // Digits only, and fewer than ten, so std::stoul cannot overflow or throw: "offset=-3" gives 0,
  // "offset=0123" gives 123, "limit=500" is cut to a page.
  MeetingsQuery q{req.query_param("type"), req.query_param("find")};
  auto digits = [&](const char* name) -> std::optional<size_t> {
    std::string v = req.query_param(name);
    if (v.empty() || v.size() >= 10 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(v);
  };
  q.offset = digits("offset").value_or(0);
  q.limit = std::min(digits("limit").value_or(MEETINGS_PAGE_ROWS), MEETINGS_PAGE_ROWS);
  q.types = req.query_param("types") == "1";
  return q;
}

bool quick_meeting_list(App& app, Request& req, Response& res) {
  auto user = current_user(req);
  if (!user) return false;
  // Answers from the user's kept list of meetings; without one the full route lists them.
  auto meetings = app.reader().kept_meetings(user->email);
  if (!meetings) return false;
  res.text(meetings_list_page_text(*meetings, list_query(req)), 200, JSON_TYPE);
  return true;
}

// The variant includes the split override, so a ticked box after the page was kept misses here and
// is rebuilt.
bool quick_meeting_page(App& app, Request& req, Response& res) {
  auto user = current_user(req);
  if (!user) return false;
  std::string folder_id = req.param("folder_id");
  Scope scope = scope_of(app, *user);
  auto page = app.reader().kept_meeting_text(folder_id, user->email,
                                             page_variant(app, *user, scope, meeting_extra(folder_id)));
  if (!page) return false;
  res.send_kept(std::move(page), HTML_TYPE);
  return true;
}

}  // namespace

// Only a missing folder turns into absent; Drive or Sheets failures still throw to the caller.
std::optional<Json> lookup_meeting(App& app, const User& user, const std::string& folder_id) {
  auto [types, keywords] = app._labels(user);
  try {
    return app.reader().get_meeting_detail(folder_id, user.email, app.roles(), app._root_for(user), types, keywords);
  } catch (const MeetingFolderMissing&) {
    return std::nullopt;
  }
}

// A time the page can edit is one segment_seconds accepts.
bool is_segment_time(std::string_view t) { return segment_seconds(t) >= 0; }

// "0:12:34" gives 754; "0:12:34.5" (fraction) and "100:00:00" (nine characters) give -1.
long segment_seconds(std::string_view t) {
  // Whole seconds, and at most two digits of hours: the form the page edits.
  auto at = base::Hms::parse(t);
  if (!at || at->has_fraction() || t.size() > 8) return -1;
  return static_cast<long>(at->whole_seconds());
}

// A null list means no changes; the first malformed entry ends the parse with its message, and
// entries before it stay in `out`.
std::optional<std::string> parse_time_changes(const Json& changes, std::vector<TimeChange>& out) {
  if (changes.is_null()) return std::nullopt;
  if (!changes.is_array()) return "Malformed change";
  for (const Json& c : changes) {
    if (!c.is_object()) return "Malformed change";
    for (const char* key : {"match_start", "match_end", "start", "end"}) {
      // Each of the four keys must be a string; a number such as 754 is refused rather than read
      // as seconds.
      if (!c.contains(key) || !c[key].is_string()) return "Malformed change";
    }
    TimeChange tc{c["match_start"].get<std::string>(), c["match_end"].get<std::string>(),
                  c["start"].get<std::string>(), c["end"].get<std::string>()};
    if (!is_segment_time(tc.start) || !is_segment_time(tc.end)) return "Times must look like 0:12:34";
    // Equal times are refused too: "0:01:00" to "0:01:00" is not a segment.
    if (segment_seconds(tc.start) >= segment_seconds(tc.end)) {
      return "A segment must start before it ends (" + tc.start + " \u2013 " + tc.end + ")";
    }
    out.push_back(std::move(tc));
  }
  return std::nullopt;
}

Json apply_time_changes(sheets::SheetsClient& sheets, gdrive::GoogleDriveClient& drive,
                        const std::string& spreadsheet_id, const std::string& folder_id,
                        const std::string& folder_name, const std::vector<TimeChange>& changes) {
  // Rows are read before the columns are ensured, so `rows` shows the sheet as it was;
  // ensure_column gives each column's position, adding it when missing.
  std::vector<sheets::Row> rows = sheets.read_tab(spreadsheet_id, SEGMENTS_TAB);
  int start_col = sheets.ensure_column(spreadsheet_id, SEGMENTS_TAB, "Start Time");
  int end_col = sheets.ensure_column(spreadsheet_id, SEGMENTS_TAB, "End Time");

  // A row's clip position counts the rows Phase 5 cuts.
  const std::vector<int> positions = segment_folders::clip_positions(rows, phase4::placeholder_for(folder_name));

  // A row claimed by one change cannot be matched by another, so two changes with the same old
  // times move two different rows.
  std::vector<bool> claimed(rows.size(), false);
  std::vector<sheets::CellUpdate> cells;
  std::vector<std::pair<int, std::string>> noted;
  int updated = 0, missed = 0;
  for (const auto& change : changes) {
    bool found = false;
    // Matching is by the trimmed old start and end, not by row position, so rows reordered since
    // the page loaded are still found; the first unclaimed match wins.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (claimed[i] || base::trim(cell(rows[i], "Start Time")) != change.match_start ||
          base::trim(cell(rows[i], "End Time")) != change.match_end) {
        continue;
      }
      claimed[i] = true;
      found = true;
      ++updated;
      // The sheet's row number for data row i, counting the header as row 1: the first data row is
      // row 2.
      int sheet_row = static_cast<int>(i) + 2;
      cells.push_back({sheet_row, start_col, change.start});
      cells.push_back({sheet_row, end_col, change.end});
      std::string name = base::trim(cell(rows[i], "Final Name"));
      // Only named rows with a clip position above zero have a clip folder to check; position 0
      // marks rows with no clip.
      if (!name.empty() && positions[i] > 0) noted.emplace_back(positions[i], name);
      break;
    }
    // A change whose old times match no row is counted as missed and writes nothing.
    if (!found) ++missed;
  }
  // All cells go in one call after the matching, even when none matched.
  sheets.update_cells(spreadsheet_id, SEGMENTS_TAB, cells);

  Json stale = Json::array();
  if (!noted.empty()) {
    if (auto segments = drive.find_folder(segment_folders::SEGMENTS_FOLDER, folder_id)) {
      for (const auto& [pos, name] : noted) {
        auto clip = segment_folders::find_segment_folder(finder(drive), *segments, folder_name, pos, name);
        if (!clip) continue;
        int files = 0;
        // `files` counts the clip's video and transcript, so each stale entry reports 1 or 2.
        for (const char* ext : {"mp4", "vtt"}) {
          if (drive.find_file_in_folder(*clip, ext)) ++files;
        }
        if (files > 0) stale.push_back(Json{{"pos", pos}, {"name", name}, {"files", files}});
      }
    }
  }
  return Json{{"updated", updated}, {"missed", missed}, {"stale", stale}};
}

// Positions run from 1 to 99 and names must have text; the name is kept as given, untrimmed, for
// the folder lookup.
std::optional<std::string> parse_bin_targets(const Json& segments, std::vector<BinTarget>& out) {
  if (segments.is_null()) return std::nullopt;
  if (!segments.is_array()) return "Malformed target";
  for (const Json& t : segments) {
    if (!t.is_object() || !t.contains("pos") || !t["pos"].is_number_integer() || !t.contains("name") ||
        !t["name"].is_string()) {
      return "Malformed target";
    }
    long long pos = t["pos"].get<long long>();
    std::string name = t["name"].get<std::string>();
    if (pos < 1 || pos > 99 || base::trim(name).empty()) return "Malformed target";
    out.push_back(BinTarget{static_cast<int>(pos), name});
  }
  return std::nullopt;
}

// Each target can trash at most two files, its mp4 and its vtt; a target whose clip folder is not
// found adds nothing.
int bin_stale_clips(gdrive::GoogleDriveClient& drive, const std::string& folder_id, const std::string& folder_name,
                    const std::vector<BinTarget>& targets) {
  if (folder_id.empty()) return 0;
  auto segments = drive.find_folder(segment_folders::SEGMENTS_FOLDER, folder_id);
  if (!segments) return 0;
  int binned = 0;
  for (const auto& target : targets) {
    auto clip = segment_folders::find_segment_folder(finder(drive), *segments, folder_name, target.pos, target.name);
    if (!clip) continue;
    for (const char* ext : {"mp4", "vtt"}) {
      if (auto file = drive.find_file_in_folder(*clip, ext)) {
        drive.trash_file(file->id);
        ++binned;
      }
    }
  }
  return binned;
}

// Resets only when every Final Name is empty or equals the meeting title: names ["Weekly sync",
// "", "Weekly sync"] with that title clear data rows 2 and 4. Any other name stops it with false,
// as does an empty tab.
bool reset_placeholder_final_names(sheets::SheetsClient& sheets, const std::string& spreadsheet_id,
                                   const std::string& meeting_title) {
  std::vector<sheets::Row> rows = sheets.read_tab(spreadsheet_id, SEGMENTS_TAB);
  if (rows.empty()) return false;
  for (const auto& row : rows) {
    std::string name = base::trim(cell(row, "Final Name"));
    // The name is trimmed but the title is compared as given.
    if (!name.empty() && name != meeting_title) return false;
  }
  int col = sheets.ensure_column(spreadsheet_id, SEGMENTS_TAB, "Final Name");
  std::vector<sheets::CellUpdate> cells;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!base::trim(cell(rows[i], "Final Name")).empty()) cells.push_back({static_cast<int>(i) + 2, col, ""});
  }
  sheets.update_cells(spreadsheet_id, SEGMENTS_TAB, cells);
  // True only when at least one cell was cleared.
  return !cells.empty();
}

bool start_split_run(const std::function<void(const std::vector<std::string>& argv)>& start) {
  Json status = pipeline_status::read_repaired();
  const Json& current = status["current"];
  // A non-empty "current" in the status means a run is going on, and no second one is started.
  if (!current.is_null() && !current.empty()) return false;
  start(runtime_paths::entry_command("run_daily", {"--trigger", "dashboard", "--phases", "4,5"}));
  return true;
}

void spawn_detached_run(const std::vector<std::string>& argv) {
  // Under the run lock; a run that took it since start_split_run looked is the run wanted.
  pipeline_status::start_runner(argv);
}

// ----- Routes -----

void add_meeting_routes(App& app) {
  // Every page and list route is paired with a quick handler that answers from kept results when
  // it can.
  Router& r = app.router();

  r.get("/meetings", [&app](Request& req, Response& res) {
    User user = require_user(req);
    res.send_kept(meetings_page_html(app, user), HTML_TYPE);
  });
  r.set_quick("GET", "/meetings", [&app](Request& req, Response& res) { return quick_meetings_page(app, req, res); });

  r.get("/meetings/{folder_id}", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::shared_ptr<const KeptBody> page;
    // Only the failures meeting_page_html lets through reach this catch; a missing folder comes
    // back as null instead.
    try {
      page = meeting_page_html(app, user, req.param("folder_id"));
    } catch (const std::exception&) {
      // Drive or Sheets cannot be reached: the meetings list says so and what to do about it.
      return res.redirect("/meetings");
    }
    if (!page) return app.meeting_not_found_page(req, res);
    res.send_kept(std::move(page), HTML_TYPE);
  });
  r.set_quick("GET", "/meetings/{folder_id}",
              [&app](Request& req, Response& res) { return quick_meeting_page(app, req, res); });

  // More rows of the meetings list, filtered over all meetings.
  r.get("/api/meeting-list", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Scope scope = scope_of(app, user);
    // The folder-unset case answers an empty list in the normal shape, so the page's script reads
    // it as zero meetings.
    if (config::user_mode() && !scope.root) {
      return res.text(meetings_list_page_text(Json::array(), list_query(req)), 200, JSON_TYPE);
    }
    std::shared_ptr<const Json> meetings;
    try {
      meetings = app.reader().meetings_snapshot(user.email, app.roles(), scope.root, scope.types, scope.keywords);
    } catch (const MeetingFolderMissing&) {
      return res.json_error("Your meetings folder is no longer in Google Drive.", 404);
    }
    res.text(meetings_list_page_text(*meetings, list_query(req)), 200, JSON_TYPE);
  });
  r.set_quick("GET", "/api/meeting-list", [&app](Request& req, Response& res) { return quick_meeting_list(app, req, res); });

  r.post("/api/summary/preview", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    if (!body.is_object() || !body.contains("folder_id") || !body["folder_id"].is_string()) {
      return res.json_error("folder_id is required", 400);
    }
    // A null segment_index counts as absent and asks for the whole meeting's summary.
    std::optional<long long> index;
    if (body.contains("segment_index") && !body["segment_index"].is_null()) {
      if (!body["segment_index"].is_number_integer()) return res.json_error("segment_index must be a whole number", 400);
      index = body["segment_index"].get<long long>();
    }
    auto meeting = lookup_meeting(app, user, body["folder_id"].get<std::string>());
    if (!meeting) return res.json_error(MEETING_NOT_FOUND, 404);
    if (!index) return res.json({{"ok", true}, {"text", app.summary().format_meeting_summary(*meeting)}});
    const Json& segments = (*meeting)["segments"];
    // The index is checked against the meeting's segments before format_segment_message uses it.
    if (*index < 0 || *index >= static_cast<long long>(segments.size())) return res.json_error("Topic not found", 404);
    res.json({{"ok", true},
              {"text", app.summary().format_segment_message(*meeting, static_cast<size_t>(*index))}});
  });

  r.get("/api/summary-text/{folder_id}", [&app](Request& req, Response& res) {
    User user = require_user(req);
    auto meeting = lookup_meeting(app, user, req.param("folder_id"));
    // Answers the same shape with empty text so the caller can read "text" on a 404 too.
    if (!meeting) return res.json({{"text", ""}}, 404);
    res.json({{"text", app.summary().format_meeting_summary(*meeting)}});
  });

  r.get("/api/meetings/{folder_id}/segment-links", [&app](Request& req, Response& res) {
    User user = require_user(req);
    auto meeting = lookup_meeting(app, user, req.param("folder_id"));
    if (!meeting) return res.json_error(MEETING_NOT_FOUND, 404);
    try {
      Json links = app.reader().get_segment_links(*meeting);
      // Under sandbox_links the clip links are rewritten to the app's player.
      if (sandbox_links()) links = player_links(links, *meeting);
      res.json({{"ok", true}, {"links", links}});
    } catch (const std::exception& e) {
      res.json_error(cut(e.what(), 300), 500);
    }
  });

  r.post("/api/meetings/{folder_id}/split-flag", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    // A missing body or key means off; see truthy for what counts as on.
    bool on = body.is_object() && body.contains("on") && truthy(body["on"]);
    std::string folder_id = req.param("folder_id");
    auto meeting = lookup_meeting(app, user, folder_id);
    if (!meeting) return res.json_error(MEETING_NOT_FOUND, 404);
    // The override is stored and the folder's ledger entries cleared before any run starts, so the
    // run sees the new setting.
    config::set_split_override(folder_id, on);
    processed_state::clear_folder(folder_id);
    bool started = false;
    if (on) {
      const Json& sheet = (*meeting)["spreadsheet_id"];
      if (sheet.is_string()) {
        try {
          reset_placeholder_final_names(app.reader().sheets(), sheet.get<std::string>(), meeting->value("title", ""));
        } catch (const std::exception&) {
          // Phase 4 keeps the old names then; the tickbox and the run still go ahead.
        }
      }
      // Clearing the placeholder names comes before the run so Phase 4 can write new ones;
      // run_started is false when a run was already going.
      started = start_split_run(app.start_detached);
    }
    // The cache is cleared whether or not a run started, so the page shows the new tickbox state.
    app.reader().invalidate();
    res.json({{"ok", true}, {"on", on}, {"run_started", started}});
  });

  r.post("/api/meetings/{folder_id}/segments/times", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    std::vector<TimeChange> changes;
    // A body without "changes" gives null, which parses to no changes and answers updated 0 before
    // the meeting is looked up.
    Json raw = body.is_object() && body.contains("changes") ? body["changes"] : Json();
    if (auto error = parse_time_changes(raw, changes)) return res.json_error(*error, 400);
    if (changes.empty()) return res.json({{"ok", true}, {"updated", 0}});
    std::string folder_id = req.param("folder_id");
    auto meeting = lookup_meeting(app, user, folder_id);
    // A meeting without a string spreadsheet_id has no sheet to edit and is answered as not found.
    if (!meeting || !(*meeting)["spreadsheet_id"].is_string()) return res.json_error(MEETING_NOT_FOUND, 404);
    Json result;
    try {
      result = apply_time_changes(app.reader().sheets(), app.reader().drive(),
                                  (*meeting)["spreadsheet_id"].get<std::string>(), folder_id,
                                  meeting->value("folder_name", ""), changes);
    } catch (const std::exception& e) {
      return res.json_error(cut(e.what(), 300), 500);
    }
    // Reached only after the edit succeeded; a failure answers 500 and leaves the caches as they
    // were.
    after_change(app, folder_id);
    Json out = {{"ok", true}};
    // The result's updated, missed and stale keys join "ok" at the top level of the answer.
    out.update(result);
    res.json(out);
  });

  r.post("/api/meetings/{folder_id}/segments/bin-stale", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    std::vector<BinTarget> targets;
    Json raw = body.is_object() && body.contains("segments") ? body["segments"] : Json();
    if (auto error = parse_bin_targets(raw, targets)) return res.json_error(*error, 400);
    // An empty or absent target list answers binned 0 without touching Drive.
    if (targets.empty()) return res.json({{"ok", true}, {"binned", 0}});
    std::string folder_id = req.param("folder_id");
    auto meeting = lookup_meeting(app, user, folder_id);
    if (!meeting) return res.json_error(MEETING_NOT_FOUND, 404);
    int binned = 0;
    try {
      binned = bin_stale_clips(app.reader().drive(), folder_id, meeting->value("folder_name", ""), targets);
    } catch (const std::exception& e) {
      return res.json_error(cut(e.what(), 300), 500);
    }
    after_change(app, folder_id);
    res.json({{"ok", true}, {"binned", binned}});
  });

  r.post("/api/cache/invalidate", [&app](Request& req, Response& res) {
    User user = require_user(req);
    // Only admins may reload roles and drop every cached listing.
    if (!app.roles().is_admin(user.email)) return res.json_error("Admin only", 403);
    // Roles first: a page built between the two would otherwise be kept with the old rules.
    app.roles().reload();
    app.reader().invalidate();
    res.json({{"ok", true}});
  });
}

}  // namespace web
