// The privacy statement: the Markdown file "PRIVACY.md" shipped with the application, rendered
// to HTML for the public /privacy page. The file is the one source of the statement's wording;
// this module only finds, reads and renders it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class App;

namespace policy {

inline constexpr const char* STATEMENT_FILE = "PRIVACY.md";
inline constexpr const char* NOT_FOUND_HTML = "<p>Privacy policy not found.</p>";

// The path of `name` in the first of `dirs` that holds it as a regular file (empty entries are
// skipped); absent when none does.
std::optional<std::filesystem::path> find_statement(const std::vector<std::filesystem::path>& dirs,
                                                    const std::string& name = STATEMENT_FILE);

// The statement's text (UTF-8) from the first of `dirs` that holds it; empty when none does or
// it cannot be read.
std::string read_statement(const std::vector<std::filesystem::path>& dirs,
                           const std::string& name = STATEMENT_FILE);

// The directories the privacy page searches, in order: the resources shipped with the
// executable, then the executable directory.
std::vector<std::filesystem::path> statement_dirs();

// Renders Markdown to an HTML fragment (no document wrapper), in HTML rather than XHTML style
// ("<hr>", "<br>"). Besides CommonMark: pipe tables, fenced code blocks, ordered and bulleted
// lists kept apart (a change of list kind starts a new list), and attribute lists: a trailing
// brace block such as "{: #id .class }" sets the id and classes of the element it follows —
//   - at the end of a heading, table cell or paragraph line ("## Title {: #top }");
//   - on the last line of a paragraph, for that paragraph (for the item, in a tight list);
//   - as a paragraph of its own, or as a table's last row, for the block just before it;
//   - right after a link, image, emphasis or code span ("[x](/y){: .button }").
// The colon may be left out when the block starts with "#" or ".". Only ids and classes are
// taken; other entries (key=value) are dropped. Raw HTML in the text is omitted.
// Empty (or all-white-space) text gives NOT_FOUND_HTML. Safe to call from several threads.
std::string to_html(std::string_view markdown);

// The statement's date line: the first line that, trimmed and lower-cased, starts with
// "_last updated", with surrounding "_" and then white space removed ("Last updated: 1 May
// 2026"); empty when there is none.
std::string updated(std::string_view markdown);

}  // namespace policy

// GET /privacy: the privacy statement in "privacy.html". Public; a signed-in user only changes
// the page's frame.
void add_privacy_routes(App& app);

}  // namespace web
