#include "web/policy.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "runtime_paths.h"
#include "web/app.h"

namespace web {
namespace policy {
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Attribute lists

struct Attrs {
  std::string id;
  std::vector<std::string> classes;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The inside of a brace block ("{" and "}" removed) as an attribute list, or absent when it is
// not one: an optional ":" (required unless the first entry starts with "#" or "."), then
// entries separated by white space, each "#id", ".class" or key=value (quoted values allowed;
// key=value entries are dropped).
std::optional<Attrs> parse_attr_list(std::string_view inner) {
  size_t i = 0;
  if (!inner.empty() && inner[0] == ':') {
    i = 1;
  } else if (inner.empty() || (inner[0] != '#' && inner[0] != '.')) {
    return std::nullopt;
  }
  Attrs attrs;
  bool any = false;
  while (true) {
    while (i < inner.size() && is_space(inner[i])) ++i;
    if (i >= inner.size()) break;
    size_t start = i;
    if (inner[i] == '#' || inner[i] == '.') {
      while (i < inner.size() && !is_space(inner[i])) ++i;
      std::string name(inner.substr(start + 1, i - start - 1));
      if (name.empty()) return std::nullopt;
      if (inner[start] == '#') {
        attrs.id = name;
      } else {
        attrs.classes.push_back(name);
      }
    } else {
      // key=value, key="value with spaces" or key='value'
      while (i < inner.size() && inner[i] != '=' && !is_space(inner[i])) ++i;
      if (i == start || i >= inner.size() || inner[i] != '=') return std::nullopt;
      ++i;
      if (i < inner.size() && (inner[i] == '"' || inner[i] == '\'')) {
        char quote = inner[i];
        size_t end = inner.find(quote, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 1;
      } else {
        while (i < inner.size() && !is_space(inner[i])) ++i;
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return attrs;
}

// A brace block at the end of `s` (trailing spaces allowed): its start and its attributes.
struct Trailing {
  size_t start;
  Attrs attrs;
};
std::optional<Trailing> trailing_block(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && is_space(s[end - 1])) --end;
  if (end == 0 || s[end - 1] != '}') return std::nullopt;
  size_t open = s.rfind('{', end - 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = s.substr(open + 1, end - open - 2);
  if (inner.find_first_of("{}\n") != std::string_view::npos) return std::nullopt;
  // Spaces just inside the braces are allowed: "{ #id }" is "{#id}".
  while (!inner.empty() && is_space(inner.back())) inner.remove_suffix(1);
  size_t lead = 0;
  while (lead < inner.size() && is_space(inner[lead])) ++lead;
  if (lead > 0 && (lead >= inner.size() || inner[lead] == ':')) return std::nullopt;
  auto attrs = parse_attr_list(inner.substr(lead));
  if (!attrs) return std::nullopt;
  return Trailing{open, *attrs};
}

// A brace block at the start of `s`: its length and its attributes.
std::optional<std::pair<size_t, Attrs>> leading_block(std::string_view s) {
  if (s.empty() || s[0] != '{') return std::nullopt;
  size_t close = s.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  auto t = trailing_block(s.substr(0, close + 1));
  if (!t || t->start != 0) return std::nullopt;
  return std::make_pair(close + 1, t->attrs);
}

std::string escape_attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Markers: the renderer knows nothing of attributes, so each element that gets some is marked in
// the tree by a node whose output is a marker (a text node inside inline content, a custom block
// between blocks); after rendering, each marker hands its
// attributes to the opening tag just after it (NEXT) or just before it (ENCLOSING). The marker
// byte is removed from the input, so no text can forge one.

constexpr char MARK = '\x1E';
constexpr char MARK_END = '\x1F';
enum class Target : char { NEXT = 'n', ENCLOSING = 'e' };

class Marking {
 public:
  // A marker as the first child of `node`, naming `node`'s own opening tag.
  void enclosing(cmark_node* node, Attrs attrs) {
    // A text node: table cells accept no custom inline children.
    cmark_node* mark = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(mark, marker(Target::ENCLOSING, std::move(attrs)).c_str());
    if (!cmark_node_prepend_child(node, mark)) cmark_node_free(mark);
  }
  // A marker just before `node`, naming `node`'s opening tag.
  void before(cmark_node* node, Attrs attrs) {
    bool inline_node = (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
    cmark_node* mark = cmark_node_new(inline_node ? CMARK_NODE_TEXT : CMARK_NODE_CUSTOM_BLOCK);
    std::string text = marker(Target::NEXT, std::move(attrs));
    if (inline_node) {
      cmark_node_set_literal(mark, text.c_str());
    } else {
      cmark_node_set_on_enter(mark, text.c_str());
    }
    if (!cmark_node_insert_before(node, mark)) cmark_node_free(mark);
  }

  // Moves every marked attribute list into its tag and removes the markers.
  std::string apply(std::string html) const {
    size_t pos = 0;
    while ((pos = html.find(MARK, pos)) != std::string::npos) {
      size_t end = html.find(MARK_END, pos);
      if (end == std::string::npos || end < pos + 3) break;
      auto target = static_cast<Target>(html[pos + 1]);
      size_t index = std::strtoul(html.c_str() + pos + 2, nullptr, 10);
      size_t erase = end + 1 - pos;
      // A marker on a line of its own leaves no empty line behind.
      if ((pos == 0 || html[pos - 1] == '\n') && end + 1 < html.size() && html[end + 1] == '\n') ++erase;
      html.erase(pos, erase);
      if (index < attrs_.size()) add_to_tag(html, target == Target::NEXT ? tag_after(html, pos) : tag_before(html, pos),
                                            attrs_[index]);
    }
    return html;
  }

 private:
  std::string marker(Target target, Attrs attrs) {
    attrs_.push_back(std::move(attrs));
    return std::string(1, MARK) + static_cast<char>(target) + std::to_string(attrs_.size() - 1) + MARK_END;
  }

  static bool opens_tag(const std::string& html, size_t i) {
    return html[i] == '<' && i + 1 < html.size() && std::isalpha(static_cast<unsigned char>(html[i + 1]));
  }
  static size_t tag_after(const std::string& html, size_t from) {
    for (size_t i = from; i < html.size(); ++i) {
      if (opens_tag(html, i)) return i;
    }
    return std::string::npos;
  }
  static size_t tag_before(const std::string& html, size_t from) {
    for (size_t i = from; i-- > 0;) {
      if (opens_tag(html, i)) return i;
    }
    return std::string::npos;
  }

  static void add_to_tag(std::string& html, size_t tag, const Attrs& attrs) {
    if (tag == std::string::npos) return;
    size_t name_end = tag + 1;
    while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
    size_t close = html.find('>', tag);
    if (close == std::string::npos) return;
    std::string classes = base::join(attrs.classes, " ");
    std::string inside = html.substr(tag, close - tag);
    size_t existing = inside.find(" class=\"");
    if (!classes.empty() && existing != std::string::npos) {
      html.insert(tag + existing + 8, escape_attr(classes) + " ");
      classes.clear();
    }
    std::string add;
    if (!attrs.id.empty() && inside.find(" id=\"") == std::string::npos) add += " id=\"" + escape_attr(attrs.id) + "\"";
    if (!classes.empty()) add += " class=\"" + escape_attr(classes) + "\"";
    html.insert(name_end, add);
  }

  std::vector<Attrs> attrs_;
};

std::string type_of(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s ? s : "";
}

bool is_text(cmark_node* node) { return node && cmark_node_get_type(node) == CMARK_NODE_TEXT; }

std::string literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? s : "";
}

// Drops the text node when `text` is empty, else sets it.
void set_text(cmark_node* node, const std::string& text) {
  if (text.empty()) {
    cmark_node_unlink(node);
    cmark_node_free(node);
  } else {
    cmark_node_set_literal(node, text.c_str());
  }
}

// "Title {: #x}" at the end of a heading, table cell or paragraph line: the brace block must
// follow white space.
bool take_same_line(cmark_node* block, Marking& marking) {
  cmark_node* last = cmark_node_last_child(block);
  if (!is_text(last)) return false;
  std::string text = literal(last);
  auto t = trailing_block(text);
  if (!t || t->start == 0 || !is_space(text[t->start - 1])) return false;
  size_t keep = t->start;
  while (keep > 0 && is_space(text[keep - 1])) --keep;
  set_text(last, text.substr(0, keep));
  marking.enclosing(block, t->attrs);
  return true;
}

void mark_paragraph(cmark_node* para, Marking& marking) {
  cmark_node* last = cmark_node_last_child(para);
  if (!is_text(last)) return;
  cmark_node* prev = cmark_node_previous(last);
  auto whole = trailing_block(literal(last));
  if (whole && whole->start == 0) {
    if (prev && cmark_node_get_type(prev) == CMARK_NODE_SOFTBREAK) {
      // On the paragraph's last line of its own.
      cmark_node_unlink(prev);
      cmark_node_free(prev);
      set_text(last, "");
      marking.enclosing(para, whole->attrs);
      return;
    }
    if (!prev) {
      // A paragraph of its own: it belongs to the block just before.
      cmark_node* target = cmark_node_previous(para);
      if (!target) return;
      cmark_node_unlink(para);
      cmark_node_free(para);
      marking.before(target, whole->attrs);
      return;
    }
    return;  // right after an inline element: handled with the inline ones
  }
  take_same_line(para, marking);
}

// A table whose last body row holds only a brace block in its first cell.
void mark_table(cmark_node* table, Marking& marking) {
  cmark_node* row = cmark_node_last_child(table);
  if (!row || type_of(row) != "table_row") return;
  cmark_node* first = cmark_node_first_child(row);
  if (!first) return;
  for (cmark_node* cell = cmark_node_next(first); cell; cell = cmark_node_next(cell)) {
    if (cmark_node_first_child(cell)) return;
  }
  cmark_node* text = cmark_node_first_child(first);
  if (!is_text(text) || cmark_node_next(text)) return;
  auto t = trailing_block(literal(text));
  if (!t || t->start != 0) return;
  cmark_node_unlink(row);
  cmark_node_free(row);
  marking.before(table, t->attrs);
}

// "[x](/y){: .button}": a text node starting with a brace block right after an inline element.
void mark_inline(cmark_node* text, Marking& marking) {
  cmark_node* prev = cmark_node_previous(text);
  if (!prev) return;
  switch (cmark_node_get_type(prev)) {
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
    case CMARK_NODE_EMPH:
    case CMARK_NODE_STRONG:
    case CMARK_NODE_CODE:
      break;
    default:
      return;
  }
  std::string s = literal(text);
  auto lead = leading_block(s);
  if (!lead) return;
  set_text(text, s.substr(lead->first));
  marking.before(prev, lead->second);
}

void mark_attribute_lists(cmark_node* doc, Marking& marking) {
  cmark_consolidate_text_nodes(doc);
  std::vector<cmark_node*> blocks, texts;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TEXT) {
      texts.push_back(node);
    } else if (type == CMARK_NODE_HEADING || type == CMARK_NODE_PARAGRAPH) {
      blocks.push_back(node);
    } else {
      std::string name = type_of(node);
      if (name == "table" || name == "table_cell") blocks.push_back(node);
    }
  }
  cmark_iter_free(it);
  // Inline ones first: they may be the last text of a block, which the block rules then see
  // gone. Blocks last to first, so that a table's cells are done before the table rule may free
  // its last row.
  for (cmark_node* text : texts) mark_inline(text, marking);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    cmark_node* block = *it;
    cmark_node_type type = cmark_node_get_type(block);
    if (type == CMARK_NODE_PARAGRAPH) {
      mark_paragraph(block, marking);
    } else if (type == CMARK_NODE_HEADING) {
      take_same_line(block, marking);
    } else if (type_of(block) == "table") {
      mark_table(block, marking);
    } else {
      take_same_line(block, marking);
    }
  }
}

// The renderer writes void elements XHTML-style ("<hr />"); raw HTML is omitted and text has
// its ">" escaped, so " />" occurs only there.
std::string html_style(std::string html) {
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  for (size_t hit; (hit = html.find(" />", pos)) != std::string::npos; pos = hit + 3) {
    out.append(html, pos, hit - pos);
    out += '>';
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::once_flag extensions_registered;

}  // namespace

std::optional<fs::path> find_statement(const std::vector<fs::path>& dirs, const std::string& name) {
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::error_code ec;
    fs::path path = dir / name;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::string read_statement(const std::vector<fs::path>& dirs, const std::string& name) {
  auto path = find_statement(dirs, name);
  if (!path) return "";
  return base::read_file(*path).value_or("");
}

std::vector<fs::path> statement_dirs() { return {runtime_paths::script_dir(), runtime_paths::project_dir()}; }

std::string to_html(std::string_view markdown) {
  if (base::trim(markdown).empty()) return NOT_FOUND_HTML;
  std::call_once(extensions_registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::string text(markdown);
  std::erase(text, MARK);
  const int options = CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;
  cmark_parser* parser = cmark_parser_new(options);
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser, table);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);

  Marking marking;
  mark_attribute_lists(doc, marking);
  char* raw = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string html = raw ? raw : "";
  std::free(raw);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return marking.apply(html_style(std::move(html)));
}

std::string updated(std::string_view markdown) {
  for (const auto& line : base::split(markdown, '\n')) {
    std::string trimmed = base::trim(line);
    if (base::lower(trimmed).rfind("_last updated", 0) != 0) continue;
    size_t a = trimmed.find_first_not_of('_');
    size_t b = trimmed.find_last_not_of('_');
    if (a == std::string::npos) return "";
    return base::trim(std::string_view(trimmed).substr(a, b - a + 1));
  }
  return "";
}

}  // namespace policy

void add_privacy_routes(App& app) {
  app.router().get("/privacy", [&app](Request& req, Response& res) {
    std::string text = policy::read_statement(policy::statement_dirs());
    auto user = current_user(req);
    res.html(app.templates().page("privacy.html", Json{{"title", "Privacy"},
                                                       {"request", {{"path", req.path}}},
                                                       {"body", policy::to_html(text)},
                                                       {"user", user ? user_to_json(*user) : Json()}}));
  });
}

}  // namespace web
