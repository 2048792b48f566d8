// The search page and the two transcript searches over the meetings a person ticks: the instant
// keyword search over the local transcript cache, and the AI search by Claude that runs only
// when asked. Both answer status 200; a failure is {"ok": false, "error": text}.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "search_index.h"

namespace web {

class App;
struct User;

inline constexpr const char* EMPTY_QUERY = "Type something to search for.";
inline constexpr const char* NOTHING_SELECTED =
    "No meetings are selected \u2014 tick at least one, or widen the date range.";
inline constexpr const char* NO_API_KEY = "Add your Anthropic API key on the Settings page to search deeper.";
inline constexpr const char* NO_TRANSCRIPTS = "None of the selected meetings have a transcript yet.";
inline constexpr const char* FOLDER_MISSING_TEXT = "The meetings folder is missing from Google Drive \u2014 see Settings.";

// GET /search, POST /api/search/keyword, POST /api/search/ai.
void add_search_routes(App& app);

// ----- Plain operations (exposed for tests) -----

inline constexpr size_t MAX_PAGE_SIZE = 100000;

// A search request body: `query`, `date_from`, `date_to` (texts, trimmed; missing is empty),
// `folder_ids` (absent when missing or null: every meeting), and for the keyword search's pages
// `cursor` (the `next_cursor` of the answer before; missing: the first page) and `page_size`
// (1 to MAX_PAGE_SIZE; missing: search_index::DEFAULT_PAGE_SIZE results).
struct SearchRequest {
  std::string query, date_from, date_to;
  std::optional<std::set<std::string>> folder_ids;
  size_t offset = 0;
  size_t page_size = search_index::DEFAULT_PAGE_SIZE;
};
// Reads a body; a body that is not an object reads as empty. Returns an error text for a
// `folder_ids` that is neither null nor a list.
std::optional<std::string> parse_search_request(const Json& body, SearchRequest& out);

// The meetings (in order) that the request selects: in `folder_ids` when given, and dated within
// the range when either bound is given (dates compared as text; undated meetings are outside
// every range).
Json select_meetings(const Json& meetings, const SearchRequest& request);
// The positions in `meetings` of the same selection.
std::vector<size_t> select_positions(const Json& meetings, const SearchRequest& request);

// The keyword search answer for `user`, as JSON text (what the route sends) and as a value: one
// page of `results` in the order of the whole answer, `total` (results of every page),
// `next_cursor` (null on the last page), `searched`, `no_transcript`, `highlight`, and while
// meetings are still being indexed `pending` (how many) and `notice`.
std::string keyword_search_text(App& app, const User& user, const SearchRequest& request);
Json keyword_search(App& app, const User& user, const SearchRequest& request);
// The notice of an answer that lacks `pending` meetings still being indexed.
std::string pending_notice(size_t pending);
// The AI search answer for `user` with their API key (empty: none).
Json ai_search(App& app, const User& user, const SearchRequest& request, const std::string& api_key);
// The person's Anthropic API key: their own setting in user mode, ANTHROPIC_API_KEY otherwise.
std::string api_key_for(App& app, const User& user);

// Example searches for the search box from the person's own meetings (newest first): the first
// telling word of each of the newest titles ("sprint, offline, backend"), leaving out words that
// name a kind of meeting rather than a subject; at most three. Empty when no title has one.
std::string example_searches(const Json& meetings_newest_first);

}  // namespace web
