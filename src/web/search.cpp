#include "web/search.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "search_index.h"
#include "transcript_index.h"
#include "transcript_search.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/transcripts.h"

namespace web {

namespace {

using TranscriptPtr = std::shared_ptr<const transcript_index::Transcript>;

std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

std::string text_of(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? base::trim(it->get<std::string>()) : std::string();
}

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// The transcripts of the selected meetings, in order (null where loading failed). Loads run on
// a few threads: a cold selection downloads from Drive.
std::vector<TranscriptPtr> load_all(App& app, const Json& selection) {
  std::vector<TranscriptPtr> out(selection.size());
  gdrive::GoogleDriveClient& drive = app.reader().drive();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < out.size(); i = next++) {
      try {
        out[i] = transcript_index::load_transcript(drive, selection[i].value("folder_id", ""));
      } catch (const std::exception&) {
        // Named in no_transcript by the caller.
      }
    }
  };
  size_t threads = std::min<size_t>(4, out.size() / 64);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return out;
}

// The person's selection, or a failure answer.
std::optional<Json> selection_for(App& app, const User& user, const SearchRequest& request, Json& answer) {
  Json meetings;
  try {
    meetings = accessible_meetings(app, user);
  } catch (const MeetingFolderMissing&) {
    answer = failure(FOLDER_MISSING_TEXT);
    return std::nullopt;
  } catch (const std::exception& e) {
    answer = failure(cut(e.what(), 300));
    return std::nullopt;
  }
  Json selection = select_meetings(meetings, request);
  if (selection.empty()) {
    answer = failure(NOTHING_SELECTED);
    return std::nullopt;
  }
  return selection;
}

}  // namespace

std::optional<std::string> parse_search_request(const Json& body, SearchRequest& out) {
  if (!body.is_object()) return std::nullopt;
  out.query = text_of(body, "query");
  out.date_from = text_of(body, "date_from");
  out.date_to = text_of(body, "date_to");
  if (auto c = body.find("cursor"); c != body.end() && !c->is_null()) {
    std::string cursor = c->is_string() ? c->get<std::string>() : std::string();
    if (cursor.empty() || cursor.size() > 12 || cursor.find_first_not_of("0123456789") != std::string::npos) {
      return "cursor must be the next_cursor of an earlier answer";
    }
    out.offset = std::stoul(cursor);
  }
  if (auto p = body.find("page_size"); p != body.end() && !p->is_null()) {
    if (!p->is_number_integer() || p->get<long long>() < 1 || p->get<long long>() > static_cast<long long>(MAX_PAGE_SIZE)) {
      return "page_size must be a whole number from 1 to " + std::to_string(MAX_PAGE_SIZE);
    }
    out.page_size = p->get<size_t>();
  }
  auto it = body.find("folder_ids");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return "folder_ids must be a list of meeting folder ids";
  out.folder_ids.emplace();
  for (const Json& id : *it) {
    if (id.is_string()) out.folder_ids->insert(id.get<std::string>());
  }
  return std::nullopt;
}

std::vector<size_t> select_positions(const Json& meetings, const SearchRequest& request) {
  std::vector<size_t> out;
  bool ranged = !request.date_from.empty() || !request.date_to.empty();
  for (size_t i = 0; i < meetings.size(); ++i) {
    const Json& m = meetings[i];
    if (request.folder_ids && !request.folder_ids->count(m.value("folder_id", ""))) continue;
    if (ranged) {
      std::string date = m.value("date", "");
      if (date.empty()) continue;
      if (!request.date_from.empty() && date < request.date_from) continue;
      if (!request.date_to.empty() && date > request.date_to) continue;
    }
    out.push_back(i);
  }
  return out;
}

Json select_meetings(const Json& meetings, const SearchRequest& request) {
  Json out = Json::array();
  for (size_t i : select_positions(meetings, request)) out.push_back(meetings[i]);
  return out;
}

namespace {

// Appends `s` as a JSON string. The keyword answer can carry thousands of lines; writing it
// straight to text costs a fraction of building a JSON value and serialising it.
void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

std::string keyword_search_text(App& app, const User& user, const SearchRequest& request) {
  if (request.query.empty()) return failure(EMPTY_QUERY).dump();
  // The shared list read in place: at ten thousand meetings a copy per search would cost more
  // than the search.
  std::shared_ptr<const Json> all;
  try {
    all = accessible_meetings_snapshot(app, user);
  } catch (const MeetingFolderMissing&) {
    return failure(FOLDER_MISSING_TEXT).dump();
  } catch (const std::exception& e) {
    return failure(cut(e.what(), 300)).dump();
  }
  std::vector<size_t> chosen = select_positions(*all, request);
  if (chosen.empty()) return failure(NOTHING_SELECTED).dump();
  std::vector<search_index::Meeting> meetings;
  meetings.reserve(chosen.size());
  for (size_t i : chosen) meetings.push_back({(*all)[i].value("folder_id", ""), (*all)[i].value("date", "")});
  transcript_index::Query query(request.query);
  search_index::Options options;
  options.offset = request.offset;
  options.page_size = request.page_size;
  options.drive = &app.reader().drive();
  search_index::Answer found = search_index::search(meetings, query, options);

  auto title = [&](size_t meeting) { return (*all)[chosen[meeting]].value("title", ""); };
  Json no_transcript = Json::array();
  for (size_t i : found.no_transcript) no_transcript.push_back(title(i));
  std::string out = "{\"ok\":true,\"results\":[";
  for (size_t k = 0; k < found.results.size(); ++k) {
    const search_index::Result& r = found.results[k];
    out += k == 0 ? "{\"folder_id\":" : ",{\"folder_id\":";
    append_string(out, meetings[r.meeting].folder_id);
    out += ",\"title\":";
    append_string(out, title(r.meeting));
    out += ",\"date\":";
    append_string(out, meetings[r.meeting].date);
    out += ",\"timestamp\":";
    append_string(out, r.start);
    out += ",\"speaker\":";
    append_string(out, r.speaker);
    out += ",\"text\":";
    append_string(out, r.text);
    out += ",\"score\":" + std::to_string(r.score) + "}";
  }
  size_t next = request.offset + found.results.size();
  out += "],\"total\":" + std::to_string(found.total) + ",\"next_cursor\":";
  if (next < found.total) {
    append_string(out, std::to_string(next));
  } else {
    out += "null";
  }
  out += ",\"searched\":" + std::to_string(found.searched) + ",\"no_transcript\":" + no_transcript.dump() +
         ",\"highlight\":" + Json(query.terms()).dump();
  if (found.pending > 0) {
    out += ",\"pending\":" + std::to_string(found.pending) + ",\"notice\":";
    append_string(out, pending_notice(found.pending));
  }
  out += "}";
  return out;
}

std::string pending_notice(size_t pending) {
  std::string text = "Still indexing ";
  text += std::to_string(pending);
  text += pending == 1 ? " meeting" : " meetings";
  text += ": their lines are not in these results yet. Search again in a moment.";
  return text;
}

Json keyword_search(App& app, const User& user, const SearchRequest& request) {
  return Json::parse(keyword_search_text(app, user, request));
}

Json ai_search(App& app, const User& user, const SearchRequest& request, const std::string& api_key) {
  if (request.query.empty()) return failure(EMPTY_QUERY);
  if (api_key.empty()) return failure(NO_API_KEY);
  Json answer;
  auto selection = selection_for(app, user, request, answer);
  if (!selection) return answer;
  std::vector<TranscriptPtr> transcripts = load_all(app, *selection);
  std::vector<transcript_search::MeetingText> input;
  std::vector<size_t> meeting_of;  // input position -> selection position
  Json no_transcript = Json::array();
  for (size_t i = 0; i < transcripts.size(); ++i) {
    const Json& m = (*selection)[i];
    if (!transcripts[i] || transcripts[i]->size() == 0) {
      no_transcript.push_back(m.value("title", ""));
      continue;
    }
    input.push_back({m.value("title", ""), m.value("date", ""),
                     transcript_index::as_prompt_text(transcripts[i]->entries()).first});
    meeting_of.push_back(i);
  }
  if (input.empty()) return failure(NO_TRANSCRIPTS);
  Json outcome;
  try {
    outcome = transcript_search::search(request.query, input, api_key);
  } catch (const std::exception& e) {
    return failure("AI search failed: " + cut(e.what(), 300));
  }
  Json results = Json::array();
  for (const Json& match : outcome["matches"]) {
    size_t position = match.value("meeting", static_cast<size_t>(0));
    if (position >= meeting_of.size()) continue;
    const Json& m = (*selection)[meeting_of[position]];
    results.push_back(Json{{"folder_id", m.value("folder_id", "")},
                           {"title", m.value("title", "")},
                           {"date", m.value("date", "")},
                           {"timestamp", match.value("timestamp", "")},
                           {"speaker", match.value("speaker", "")},
                           {"text", match.value("quote", "")},
                           {"why", match.value("why", "")},
                           {"confidence", match.value("confidence", "")}});
  }
  auto rank = [](const Json& r) {
    std::string c = r.value("confidence", "");
    return c == "high" ? 0 : c == "medium" ? 1 : c == "low" ? 2 : 3;
  };
  std::stable_sort(results.begin(), results.end(), [&](const Json& a, const Json& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a["date"] != b["date"]) return a["date"].get<std::string>() < b["date"].get<std::string>();
    return a["timestamp"].get<std::string>() < b["timestamp"].get<std::string>();
  });
  return Json{{"ok", true},
              {"results", results},
              {"searched", input.size()},
              {"no_transcript", no_transcript},
              {"truncated", outcome.value("truncated", Json::array())},
              {"warnings", outcome.contains("warnings") ? outcome["warnings"] : Json::array()}};
}

std::string api_key_for(App& app, const User& user) {
  if (!config::user_mode()) return config::settings().ANTHROPIC_API_KEY.value_or("");
  Json eff = app.effective_settings(user.email);
  auto it = eff.is_object() ? eff.find("anthropic_api_key") : eff.end();
  return eff.is_object() && it != eff.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string example_searches(const Json& meetings) {
  static const std::set<std::string> KINDS = {
      "meeting", "meetings", "review", "sync", "weekly", "daily", "monthly", "session", "call", "team", "debrief",
      "prep", "retrospective", "retro", "standup", "update", "planning", "kickoff", "catch", "check", "notes",
      "recording", "with", "about", "from", "zoom", "personal", "room"};
  std::vector<std::string> chosen;
  for (const Json& m : meetings) {
    if (chosen.size() == 3) break;
    std::string title = m.value("title", "");
    std::string word;
    auto take = [&] {
      bool letters = std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c); });
      std::string w = base::lower(word);
      word.clear();
      if (w.size() < 4 || !letters || KINDS.count(w) || std::find(chosen.begin(), chosen.end(), w) != chosen.end()) {
        return false;
      }
      chosen.push_back(w);
      return true;
    };
    for (size_t i = 0; i <= title.size(); ++i) {
      unsigned char c = i < title.size() ? static_cast<unsigned char>(title[i]) : ' ';
      if (std::isalnum(c) || c >= 0x80) {
        word += static_cast<char>(c);
      } else if (!word.empty() && take()) {
        break;
      }
    }
  }
  return base::join(chosen, ", ");
}

void add_search_routes(App& app) {
  Router& r = app.router();
  // The search index catches up with the transcript cache while the server starts, and follows
  // each transcript downloaded afterwards.
  search_index::refresh_in_background();
  search_index::follow_downloads();

  r.get("/search", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json meetings = Json::array();
    std::string not_connected;
    try {
      meetings = accessible_meetings(app, user);
    } catch (const MeetingFolderMissing&) {
      not_connected = FOLDER_MISSING_TEXT;
    } catch (const std::exception& e) {
      not_connected = e.what();
    }
    std::set<std::string> types;
    for (const Json& m : meetings) {
      std::string t = m.value("meeting_type", "");
      if (!t.empty()) types.insert(t);
    }
    Json shown = meetings;
    std::reverse(shown.begin(), shown.end());  // newest first (the listing is by date ascending)
    Json ctx = {{"title", "Search"},
                {"user", user_view(user)},
                {"meetings", shown},
                {"meeting_count", meetings.size()},
                {"has_meetings", !meetings.empty()},
                {"type_options", Json(std::vector<std::string>(types.begin(), types.end()))},
                {"not_connected", not_connected.empty() ? Json(nullptr) : Json(not_connected)},
                {"ai_available", !api_key_for(app, user).empty()},
                {"examples", example_searches(shown)}};
    if (ctx["examples"] == "") ctx["examples"] = nullptr;  // an empty text would count as true
    res.html(app.templates().page("search.html", ctx));
  });

  auto search_route = [&app](bool ai) {
    return [&app, ai](Request& req, Response& res) {
      User user = require_user(req);
      SearchRequest request;
      if (auto error = parse_search_request(req.json(), request)) return res.json(failure(*error));
      if (ai) return res.json(ai_search(app, user, request, api_key_for(app, user)));
      res.text(keyword_search_text(app, user, request), 200, "application/json");
    };
  };
  r.post("/api/search/keyword", search_route(false));
  r.post("/api/search/ai", search_route(true));
}

}  // namespace web
