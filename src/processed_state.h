// The processed-state ledger: remembers on this machine which phase has already verified which
// meeting folder against Drive and Sheets and found its work complete, so a quiet run can skip
// those folders without asking the cloud anything. An optimisation only: the spreadsheets stay
// the record. Everything that changes a meeting through the application clears its entries.
//
// File "processed_state.json" in the application directory:
//   {"v": 2, "folders": {"<folder id>": {"<phase key>": true, …}, …}}
// An unreadable, malformed or foreign-version file reads as empty and is replaced whole by the
// next write. Writes go to a temporary file renamed over the ledger; a failed write is ignored
// (a lost update only costs a later run some lookups). No operation reports an error.
//
// One process-wide lock serialises the operations of this process; between processes only the
// atomic rename protects the file, so simultaneous updates from two processes can lose one.
#pragma once

#include <filesystem>
#include <string>

namespace processed_state {

inline constexpr int VERSION = 2;
inline constexpr const char* FILE_NAME = "processed_state.json";

// Phase keys in use (opaque to the ledger).
inline constexpr const char* TASKED = "tasked";
inline constexpr const char* NAMED = "named";
inline constexpr const char* SPLIT = "split";

// The ledger's path: the application directory's "processed_state.json".
std::filesystem::path _state_path();

// True when the ledger holds `phase` for `folder_id`; false when there is no ledger.
bool is_done(const std::string& folder_id, const std::string& phase);
// Records `phase` for `folder_id` (creating the ledger when missing).
void mark_done(const std::string& folder_id, const std::string& phase);
// Removes one phase key of one folder; its other keys stay. Writes only when something changed.
void clear_phase(const std::string& folder_id, const std::string& phase);
// Removes the folder's entry, so every phase looks at it again. Writes only when it existed.
void clear_folder(const std::string& folder_id);
// Deletes the ledger, so every phase looks at every folder again. A missing file is fine.
void clear_all();

}  // namespace processed_state
