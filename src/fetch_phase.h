// The fetch run, entry `main`: lists the person's Zoom cloud recordings of a date range and
// files each meeting long enough to keep into its own Drive folder (video, transcript, chat
// log), keeping the video as the local playback copy and announcing each newly filed meeting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fetch_phase {

inline constexpr const char* MEETING_READY_MARKER = "@@MEETING_READY@@";

// "<date> <hhmm> <topic><suffix>" (no time: "<date> <topic><suffix>"); the topic has "/" and
// "\" replaced by "-" and is cut to 50 characters.
std::string build_filename(const std::string& meeting_date, const std::string& topic, const std::string& suffix,
                           const std::string& start_hhmm = "");
// The topic as file names carry it: "/" and "\" become "-", at most 50 characters.
std::string clean_topic(const std::string& topic);

// The local media cache (".cache/media" in the project directory).
std::filesystem::path media_cache_dir();
// Moves a just-downloaded video into the media cache as "<folder_id>.mp4" and prunes the cache
// to `cache_gb` (a number of GB as text; absent: MEDIA_CACHE_GB, which a person's run gets from
// the person's own setting; 5 when not a number), oldest first, never the new file and never
// ".part"/".seed" files. Returns false (leaving the video where it was) when the move fails.
bool _seed_media_cache(const std::filesystem::path& local_video, const std::string& folder_id,
                       const std::optional<std::string>& cache_gb = std::nullopt);

// The from- and to-dates of a run given optional explicit dates, the last-run date and today.
std::pair<std::string, std::string> date_range(const std::optional<std::string>& from_date,
                                               const std::optional<std::string>& to_date,
                                               const std::optional<std::string>& last_run, const std::string& today,
                                               int days_to_look_back);

// One run. Throws when the run cannot go ahead (configuration, Zoom listing, credentials); a
// failure with one meeting is printed and counted and the run goes on.
void process_meetings(const std::optional<std::string>& from_date, const std::optional<std::string>& to_date,
                      const std::optional<std::string>& user_key);

// The entry: `main [from-date to-date] [--user EMAIL]`.
int main(const std::vector<std::string>& argv);

}  // namespace fetch_phase
