// The Drive folder routes: the Google Picker's settings, using a picked folder as the root
// (meetings) folder, category folders (subfolders or picked folders tagged with keywords, into
// which meetings are filed by topic), and moving a meeting between the root and its categories.
//
// In user mode the app holds only Drive's per-file scope, so it sees just the folders it made and
// the ones the person picks; the Picker runs in the person's browser with their own token. Every
// route answers JSON. A Drive client (with the mode's credentials) is made for each request, and
// the shared DataReader's cache is emptied after each change that alters the meetings list.
#pragma once

#include <string>

namespace web {

class App;

inline constexpr const char* FOLDERS_ADMIN_ONLY = "Folders are configured by the administrator in this mode.";
inline constexpr const char* AUTHORISE_GOOGLE_FIRST = "Authorise Google first.";

// Attaches GET /api/drive/picker-config, POST /api/drive/use-folder, GET /api/drive/folder,
// GET and POST /api/drive/categories, POST and DELETE /api/drive/categories/{folder_id} and
// POST /api/meetings/{folder_id}/move.
void add_drive_folder_routes(App& app);

}  // namespace web
