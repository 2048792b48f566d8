/*
 * Registers the JSON routes that choose the root meetings folder, list, add, retag and untag
 * category folders under it, and move a meeting between the root and one of its categories. Most
 * routes run through guarded(), which signs the user in, refuses outside user mode or before
 * Google is authorised, and builds a Drive client for the request. root_of() resolves the root
 * from the user's effective settings in user mode or from the deployment setting otherwise, and
 * every category and move check is made against that root. Choosing a folder, adding or untagging
 * a category and moving a meeting empty the app's DataReader cache once the change is made.
 */
#include "web/drive_folders.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "processed_state.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/setting_values.h"

namespace web {

namespace {

constexpr const char* CANT_OPEN = "That folder can't be opened — choose it again in the picker.";
constexpr const char* NOT_A_CATEGORY = "Not one of your category folders.";

// The person's root folder: their effective drive_folder_id in user mode, the deployment's
// folder otherwise ("" when none).
std::string root_of(const User& user) {
  if (config::user_mode()) return base::json_text(user_store::effective_settings(user.email), "drive_folder_id");
  return config::settings().GOOGLE_DRIVE_FOLDER_ID.value_or("");
}

// The guard of every route but GET /api/drive/folder: the refusal text, or absent.
std::optional<std::string> guard() {
  // The mode is checked before the grant, so outside user mode the refusal is always
  // FOLDERS_ADMIN_ONLY, whether or not Google is authorised.
  if (!config::user_mode()) return FOLDERS_ADMIN_ONLY;
  if (!google_auth::is_authorised()) return AUTHORISE_GOOGLE_FIRST;
  return std::nullopt;
}

Json categories_json(const std::vector<gdrive::Category>& categories) {
  Json out = Json::array();
  // Each category becomes an object with id, name and keywords, in the order Drive listed them.
  for (const auto& c : categories) out.push_back(Json{{"id", c.id}, {"name", c.name}, {"keywords", c.keywords}});
  return out;
}

// Returns a pointer into `categories`, so it is only valid while that vector lives; the move route
// keeps the list in a local for this reason.
const gdrive::Category* find_category(const std::vector<gdrive::Category>& categories, const std::string& id) {
  for (const auto& c : categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The keywords' stored form, or absent (after answering 400) when it is too long.
std::optional<std::string> checked_keywords(const std::string& keywords, Response& res) {
  try {
    // The exception's message becomes the 400 text; callers must return at once, since an answer
    // is already written.
    return gdrive::normalise_keywords(keywords);
  } catch (const std::invalid_argument& e) {
    res.json_error(e.what(), 400);
    return std::nullopt;
  }
}

// Runs a guarded route: the signed-in user, the guard, and a Drive client for this request. A
// grant that turns out unusable on the way answers 400 "Authorise Google first.".
void guarded(Request& req, Response& res,
             const std::function<void(const User&, gdrive::GoogleDriveClient&)>& body) {
  User user = require_user(req);
  // A refusal answers before any Drive client is made.
  if (auto refusal = guard()) return res.json_error(*refusal, 400);
  try {
    gdrive::GoogleDriveClient drive(google_auth::token_source());
    body(user, drive);
  } catch (const NotAuthorised&) {
    // The body may already have written into res before the throw; a fresh Response drops its
    // status, headers and body so only the authorise error goes out.
    res = Response();
    res.json_error(AUTHORISE_GOOGLE_FIRST, 400);
  }
}

}  // namespace

void add_drive_folder_routes(App& app) {
  // Every route below captures this pointer, so the App's reader must stay at this address for as
  // long as the routes can run.
  DataReader* reader = &app.reader();

  app.router().get("/api/drive/picker-config", [](Request& req, Response& res) {
    require_user(req);
    const auto& s = config::settings();
    // Without a Picker key or project number, any signed-in user gets available false with ok
    // true, before the guard runs, so this answer is the same in every mode.
    if (s.GOOGLE_PICKER_API_KEY.empty() || s.GOOGLE_CLOUD_PROJECT_NUMBER.empty()) {
      return res.json(Json{{"ok", true}, {"available", false}});
    }
    if (auto refusal = guard()) return res.json_error(*refusal, 400);
    std::string token;
    try {
      token = google_auth::user_credentials().token;
    } catch (const NotAuthorised&) {
      return res.json_error(AUTHORISE_GOOGLE_FIRST, 400);
    }
    // A grant that yields an empty token is treated as no grant.
    if (token.empty()) return res.json_error(AUTHORISE_GOOGLE_FIRST, 400);
    res.json(Json{{"ok", true},
                  {"available", true},
                  {"apiKey", s.GOOGLE_PICKER_API_KEY},
                  {"appId", s.GOOGLE_CLOUD_PROJECT_NUMBER},
                  {"token", token}});
  });

  app.router().post("/api/drive/use-folder", [reader](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      std::string id = base::trim(base::json_text(req.json(), "folder_id"));
      if (id.empty()) return res.json_error("No folder chosen.", 400);
      // The raw value is validated as a drive_folder_id setting, and the error names field
      // folder_id so the form can mark that input.
      if (auto problem = setting_values::check(Json{{"drive_folder_id", id}})) {
        return res.json(Json{{"ok", false}, {"error", problem->message}, {"field", "folder_id"}}, 400);
      }
      // From here on id is the reduced value: it is what Drive is asked about, what is compared
      // with the current root and what is stored.
      id = user_store::reduce_link(id);
      auto info = drive.folder_info(id);
      if (!info) return res.json_error(CANT_OPEN, 400);
      std::string account = drive.account_email();
      // An empty account email only refuses the request when the grant has also gone; otherwise
      // the answer is sent with an empty account.
      if (account.empty() && !google_auth::is_authorised()) return res.json_error(AUTHORISE_GOOGLE_FIRST, 400);
      std::string current = root_of(user);
      // A first choice (no current root) or picking the same folder again keeps master_sheet_id
      // and the processed state; only a switch, such as from root A to B, clears both.
      if (!current.empty() && current != id) {
        // The master log lives inside the root folder and the ledger describes the old folder's
        // meetings: both start afresh with another folder.
        user_store::update_settings(user.email, Json{{"drive_folder_id", id}, {"master_sheet_id", ""}});
        processed_state::clear_all();
      } else {
        user_store::update_settings(user.email, Json{{"drive_folder_id", id}});
      }
      reader->invalidate();
      res.json(Json{{"ok", true}, {"folder_id", id}, {"name", info->name}, {"account", account}});
    });
  });

  app.router().get("/api/drive/folder", [](Request& req, Response& res) {
    User user = require_user(req);
    std::string root = root_of(user);
    // With no root, or in user mode without a grant, Drive is not asked: the answer carries the
    // stored id and an empty name, without the missing and url fields.
    if (root.empty() || (config::user_mode() && !google_auth::is_authorised())) {
      return res.json(Json{{"ok", true}, {"folder_id", root}, {"name", ""}});
    }
    std::optional<gdrive::FolderInfo> info;
    try {
      // Outside user mode this route still asks Drive, with whatever credentials token_source()
      // gives in that mode.
      info = gdrive::GoogleDriveClient(google_auth::token_source()).folder_info(root);
    } catch (const std::exception&) {
      info.reset();  // any failure counts as not found
    }
    // missing is true when Drive did not return the folder, so a root that is set but cannot be
    // opened differs from an unset one.
    res.json(Json{{"ok", true}, {"folder_id", root}, {"name", info ? info->name : ""}, {"missing", !info},
                  {"url", folder_url(root)}});
  });

  app.router().get("/api/drive/categories", [](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      std::string root = root_of(user);
      // With no root the list is empty instead of an error.
      Json list = root.empty() ? Json::array() : categories_json(drive.list_category_folders(root));
      res.json(Json{{"ok", true}, {"categories", list}});
    });
  });

  app.router().post("/api/drive/categories", [reader](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      std::string root = root_of(user);
      if (root.empty()) return res.json_error("Set up the meetings folder first.", 400);
      Json body = req.json();
      std::string name = base::trim(base::json_text(body, "name"));
      std::string folder_id = base::trim(base::json_text(body, "folder_id"));
      // Keywords are checked first, so an overlong value is refused even when name and folder are
      // missing too.
      auto keywords = checked_keywords(base::json_text(body, "keywords"), res);
      if (!keywords) return;
      // An existing folder is tagged when folder_id is given, and a new folder named `name` is
      // made only when it is not; with both, the name is ignored.
      if (name.empty() && folder_id.empty()) return res.json_error("Give the category a name, or choose a folder.", 400);
      if (folder_id == root) return res.json_error("That is the meetings folder itself.", 400);
      std::string id;
      if (!folder_id.empty()) {
        // A picked folder must be openable before it is tagged with the root and the keywords.
        if (!drive.folder_info(folder_id)) return res.json_error(CANT_OPEN, 400);
        drive.tag_category(folder_id, root, *keywords);
        id = folder_id;
      } else {
        id = drive.create_category_folder(name, root, *keywords);
      }
      // The list is read again after the change and returned, so the client gets the new
      // categories in this answer.
      Json list = categories_json(drive.list_category_folders(root));
      reader->invalidate();
      res.json(Json{{"ok", true}, {"folder_id", id}, {"categories", list}});
    });
  });

  app.router().post("/api/drive/categories/{folder_id}", [](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      auto keywords = checked_keywords(base::json_text(req.json(), "keywords"), res);
      if (!keywords) return;
      std::string root = root_of(user);
      std::string id = req.param("folder_id");
      // Only a folder listed as a category of this root can be retagged; anything else, including
      // any id when no root is set, answers 404.
      if (root.empty() || !find_category(drive.list_category_folders(root), id)) {
        return res.json_error(NOT_A_CATEGORY, 404);
      }
      drive.tag_category(id, root, *keywords);
      res.json(Json{{"ok", true}});
    });
  });

  app.router().del("/api/drive/categories/{folder_id}", [reader](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      std::string root = root_of(user);
      std::string id = req.param("folder_id");
      // The same membership check as retagging: untagging a folder that is not a listed category
      // answers 404 and changes nothing.
      if (root.empty() || !find_category(drive.list_category_folders(root), id)) {
        return res.json_error(NOT_A_CATEGORY, 404);
      }
      drive.untag_category(id);
      reader->invalidate();
      res.json(Json{{"ok", true}});
    });
  });

  app.router().post("/api/meetings/{folder_id}/move", [reader](Request& req, Response& res) {
    guarded(req, res, [&](const User& user, gdrive::GoogleDriveClient& drive) {
      std::string root = root_of(user);
      std::string target = base::trim(base::json_text(req.json(), "target_id"));
      if (root.empty() || target.empty()) return res.json_error("Choose where to move it.", 400);
      auto categories = drive.list_category_folders(root);
      const gdrive::Category* category = find_category(categories, target);
      // The target must be the root itself or a listed category, so category is null only when
      // target equals root.
      if (target != root && !category) {
        return res.json_error("Meetings can only move between the meetings folder and its categories.", 400);
      }
      std::string id = req.param("folder_id");
      bool known = false;
      // The meeting must appear in list_meeting_folders(root); any other id answers 404 before
      // anything moves.
      for (const auto& m : drive.list_meeting_folders(root)) known = known || m.id == id;
      if (!known) return res.json_error("Not one of your meetings.", 404);
      drive.move_folder(id, target);
      reader->invalidate();
      // category is dereferenced only when target differs from root, where the check above has
      // made it non-null.
      res.json(Json{{"ok", true}, {"moved_to", target == root ? std::string("the meetings folder") : category->name}});
    });
  });
}

}  // namespace web
