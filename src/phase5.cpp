/*
 * Runs Phase 5 over the configured root. Run checks the configuration and ffmpeg, then lists
 * meeting folders and keeps the split ones that match the filter and have no "split" mark. It
 * passes each of them to process_exec_meeting, which reads the Segments tab, picks the ready
 * segments and checks their times. It then lists the Drive "Segments" folder once to see which
 * pieces exist, downloads each source once into the run directory, and cuts and uploads only what
 * is missing. RunDir publishes its path in g_run_dir so the end-request watcher started by main
 * can remove it.
 */
#include "phase5.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/crypto.h"
#include "base/files.h"
#include "base/hms.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "google_auth.h"
#include "phase4.h"
#include "phase_common.h"
#include "phase_failure.h"
#include "processed_state.h"
#include "segment_folders.h"
#include "video_splitter.h"
#include "vtt_splitter.h"

namespace phase5 {
namespace fs = std::filesystem;

namespace {

constexpr const char* SEGMENTS_TAB = "Segments";

// A missing column gives "", and values are trimmed, so a cell holding only spaces reads as empty.
std::string cell(const sheets::Row& row, const char* header) {
  auto it = row.find(header);
  return it == row.end() ? std::string() : base::trim(it->second);
}

// The empty string is false, which keeps std::stol and std::stoull below from seeing text like ""
// or "12a".
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whole mebibytes, rounded.
long megabytes(uintmax_t bytes) { return std::lround(static_cast<double>(bytes) / 1048576.0); }

// A Drive id as a local file-name stem: only letters, digits, "-" and "_" kept.
std::string local_stem(const std::string& id) {
  // With nothing left, for example an id of "!!", the stem becomes "meeting", so local file names
  // never start from an empty stem.
  std::string out;
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  }
  return out.empty() ? "meeting" : out;
}

// Removes the listed files when the scope ends.
struct RemoveFiles {
  std::vector<fs::path> paths;
  // Errors are swallowed through error_code, so the destructor never throws while unwinding, and
  // files that were never created are simply not found.
  ~RemoveFiles() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
  }
};

// The run directory in use, for the signal watcher.
std::mutex g_run_dir_mutex;
// Empty while no RunDir exists, and then the watcher removes nothing.
std::string g_run_dir;  // GUARDED_BY(g_run_dir_mutex)

// Ending the entry (the dashboard stopping a run: SIGTERM, SIGINT or SIGHUP, or a console event
// on Windows) still removes the run directory: the requests are held back in every thread and one
// thread waits for them, removes the directory and ends the process. Children start with an
// empty signal mask.
void remove_run_dir_on_signal() {
  base::hold_end_requests();
  // The detached thread lives for the whole process. It only wakes on an end request and never
  // returns normally.
  std::thread([] {
    int sig = base::wait_for_end_request();
    {
      // The lock keeps the watcher from racing RunDir's constructor and destructor. A destructor
      // already removing the directory finishes first, and the watcher then sees an empty path.
      std::lock_guard lock(g_run_dir_mutex);
      std::error_code ec;
      if (!g_run_dir.empty()) fs::remove_all(g_run_dir, ec);
    }
    // std::_Exit skips destructors and atexit handlers, which is why the directory is removed by
    // hand just above. The status follows the shell convention, so SIGTERM (15) exits with 143.
    std::_Exit(128 + sig);
  }).detach();
}

// The run's temporary directory, removed with everything in it when the run ends. Directories
// of earlier runs whose process is gone (killed mid-run) are removed first.
class RunDir {
 public:
  RunDir() {
    fs::path base = fs::temp_directory_path();
    std::error_code ec;
    // Names look like TEMP_PREFIX, a pid, "-" and hex. The pid text before the first "-" must be
    // all digits and under 10 characters so std::stol cannot overflow. For example, a leftover
    // "tessary-phase5-4321-…" is removed only if process 4321 is not alive.
    for (const auto& e : fs::directory_iterator(base, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(TEMP_PREFIX, 0) != 0) continue;
      std::string rest = name.substr(std::string(TEMP_PREFIX).size());
      std::string pid = rest.substr(0, rest.find('-'));
      if (all_digits(pid) && pid.size() < 10 && !base::process_alive(std::stol(pid))) fs::remove_all(e.path(), ec);
    }
    // The 12 hex characters from 6 random bytes keep two runs that reuse the same pid from sharing
    // a directory.
    path_ = base / (std::string(TEMP_PREFIX) + std::to_string(base::own_pid()) + "-" +
                    base::hex_encode(base::random_bytes(6)));
    fs::create_directories(path_);
    // Replacing the permissions leaves read, write and search for the owner only.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    std::lock_guard lock(g_run_dir_mutex);
    g_run_dir = path_.string();
  }
  ~RunDir() {
    // Removal happens under the lock, so the watcher never removes the same path concurrently and
    // never sees a path that is already gone.
    std::lock_guard lock(g_run_dir_mutex);
    std::error_code ec;
    fs::remove_all(path_, ec);
    g_run_dir.clear();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What is already in the meeting's "Segments" folder: its folders by stored name, and the names
// of the items in each of those folders. Two or three listings, however many segments.
class SegmentsOnDrive {
 public:
  SegmentsOnDrive(gdrive::GoogleDriveClient& drive, const std::string& segments_id) {
    // The first listing takes the folders directly under Segments. Because emplace keeps the first
    // of a duplicate name, later duplicates are invisible to find_folder.
    for (const auto& item : drive.list_folder_contents({segments_id})) {
      if (item.mimeType == gdrive::MIME_FOLDER) folders_.emplace(item.name, item.id);  // the first of a name wins
    }
    std::vector<std::string> ids;
    for (const auto& [name, id] : folders_) ids.push_back(id);
    // Without segment folders there is nothing to list, so the second call is skipped.
    if (ids.empty()) return;
    // A single listing covers every segment folder, and each file is keyed by its parent id and
    // name.
    for (const auto& item : drive.list_folder_contents(ids)) files_.insert({item.parent, item.name});
  }
  std::optional<std::string> find_folder(const std::string& name) const {
    // The lookup goes through _safe_name so that a Final Name matches the stored folder name.
    auto it = folders_.find(segment_folders::_safe_name(name));
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }
  bool has_file(const std::optional<std::string>& folder, const std::string& name) const {
    // With no folder, no file can be present.
    return folder && files_.count({*folder, segment_folders::_safe_name(name)}) > 0;
  }

 private:
  std::map<std::string, std::string> folders_;
  std::set<std::pair<std::string, std::string>> files_;
};

struct Planned {
  ReadySegment segment;
  // Stays empty until the cutting loop creates the folder for a segment that needs one.
  std::optional<std::string> folder_id;
  bool need_clip = false, need_transcript = false;
};

}  // namespace

bool _valid_time(const std::string& time) { return base::Hms::parse(time).has_value(); }

SegmentChoice _select_segments(const std::vector<sheets::Row>& rows, const std::string& placeholder) {
  SegmentChoice choice;
  const std::vector<int> positions = segment_folders::clip_positions(rows, placeholder);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Positive positions mark ready rows. Any other row is held only when its Final Name equals a
    // non-empty placeholder, so rows with an empty name are neither ready nor held.
    if (positions[i] > 0) {
      choice.ready.push_back({positions[i], cell(row, "Final Name"), cell(row, "Start Time"), cell(row, "End Time")});
    } else if (cell(row, "Final Name") == placeholder && !placeholder.empty()) {
      ++choice.held;
    }
  }
  return choice;
}

MeetingCounts process_exec_meeting(const gdrive::MeetingFolder& folder, gdrive::GoogleDriveClient& drive,
                                   sheets::SheetsClient& sheets, const fs::path& temp_dir, std::ostream& out) {
  MeetingCounts counts;
  // Without a workbook all counts stay 0, so Run does not mark the meeting and looks at it again
  // next run.
  auto workbook = sheets.spreadsheet_exists(SHEET_NAME, folder.id);
  if (!workbook) {
    out << "  No Meeting Analysis sheet yet — run the analysis phase (phase2) first" << std::endl;
    return counts;
  }
  // The placeholder is computed by Phase 4's own function, so held rows are exactly those Phase 4
  // has not named.
  SegmentChoice choice = _select_segments(sheets.read_tab(*workbook, SEGMENTS_TAB), phase4::placeholder_for(folder.name));
  counts.held = choice.held;
  if (choice.held > 0) {
    out << "  " << choice.held << " segment(s) still carry placeholder names — held back until naming succeeds"
        << std::endl;
  }
  const auto& ready = choice.ready;
  if (ready.empty()) {
    out << "  No segments with real names yet — run the naming step first" << std::endl;
    return counts;
  }
  const size_t n = ready.size();
  out << "  " << n << " segment(s) to split" << std::endl;
  // Times go to ffmpeg as they stand: anything else than a time is refused before any work.
  for (const auto& s : ready) {
    for (const std::string* t : {&s.start, &s.end}) {
      if (!_valid_time(*t)) {
        throw std::runtime_error("Segment \"" + s.final_name + "\" has the time \"" + *t +
                                 "\", which is not H:MM:SS — correct it on the meeting page");
      }
    }
  }
  auto video = drive.find_file_in_folder(folder.id, "mp4");
  auto transcript = drive.find_file_in_folder(folder.id, "vtt");
  // With only one source, only that kind of piece is planned, because need_clip and
  // need_transcript each require their source.
  if (!video && !transcript) {
    out << "  No .mp4 or .vtt found in folder — skipping" << std::endl;
    return counts;
  }
  const std::string segments_id = drive.get_or_create_folder(segment_folders::SEGMENTS_FOLDER, folder.id);

  // The presence plan: what each ready segment still needs.
  SegmentsOnDrive present(drive, segments_id);
  // The parent-id argument is ignored, since `present` holds only this meeting's Segments folder.
  auto find = [&](const std::string&, const std::string& name) { return present.find_folder(name); };
  std::vector<Planned> plan;
  bool any_clip = false, any_transcript = false;
  for (const auto& s : ready) {
    Planned p{s, segment_folders::find_segment_folder(find, segments_id, folder.name, s.position, s.final_name)};
    // A piece counts as present under either the current or the earlier naming, so renamed schemes
    // are not cut twice.
    bool clip_there = present.has_file(p.folder_id, segment_folders::clip_name(folder.name, s.final_name)) ||
                      present.has_file(p.folder_id, segment_folders::earlier_clip_name(s.final_name));
    bool vtt_there = present.has_file(p.folder_id, segment_folders::transcript_name(folder.name, s.final_name)) ||
                     present.has_file(p.folder_id, segment_folders::earlier_transcript_name(s.final_name));
    p.need_clip = video && !clip_there;
    p.need_transcript = transcript && !vtt_there;
    any_clip = any_clip || p.need_clip;
    any_transcript = any_transcript || p.need_transcript;
    plan.push_back(std::move(p));
  }
  // Every ready segment is counted as skipped, and held carries over, so the meeting is marked
  // only if nothing is held.
  if (!any_clip && !any_transcript) {
    out << "  All " << n << " segment(s) already cut and on Drive" << std::endl;
    counts.skipped = static_cast<int>(n);
    return counts;
  }

  // One download of each source per meeting.
  RemoveFiles sources;
  const std::string stem = local_stem(folder.id);
  fs::path video_path, transcript_path;
  std::string transcript_text;
  if (any_clip) {
    video_path = temp_dir / (stem + ".mp4");
    sources.paths.push_back(video_path);
    // Drive's size text gives 0 MB in the message when it is missing or not a plain number.
    uintmax_t size = video->size.empty() || !all_digits(video->size) ? 0 : std::stoull(video->size);
    out << "  Downloading video: " << video->name << " (" << megabytes(size) << " MB)..." << std::endl;
    drive.download_file_by_id(video->id, video_path.string());
  }
  if (any_transcript) {
    transcript_path = temp_dir / (stem + ".vtt");
    sources.paths.push_back(transcript_path);
    out << "  Downloading transcript: " << transcript->name << "..." << std::endl;
    drive.download_file_by_id(transcript->id, transcript_path.string());
    auto bytes = base::read_file(transcript_path);
    if (!bytes) throw std::runtime_error("Cannot read the downloaded transcript");
    // The whole transcript is kept in memory after repair_utf8 and is cut per segment from this
    // text.
    transcript_text = base::repair_utf8(*bytes);
  }

  for (auto& p : plan) {
    const ReadySegment& s = p.segment;
    out << "\n  [" << s.position << "/" << n << "] " << s.final_name << "  (" << s.start << " → " << s.end << ")"
        << std::endl;
    // Folders are created lazily, and only for segments that will receive an upload.
    if (!p.folder_id && (p.need_clip || p.need_transcript)) {
      p.folder_id = drive.get_or_create_folder(
          segment_folders::segment_folder_name(folder.name, s.position, s.final_name), segments_id);
    }
    bool uploaded = false;
    // The position makes the local piece names unique within the run directory. Each RemoveFiles
    // deletes its piece after the upload or when a failure unwinds.
    const std::string piece = "seg_" + segment_folders::_position_text(s.position);
    if (any_clip) {
      // This message appears only when some clip is being cut. Without a video, clips are not
      // mentioned at all.
      if (!p.need_clip) {
        out << "    Video already on Drive — skipping" << std::endl;
      } else {
        RemoveFiles local{{temp_dir / (piece + ".mp4")}};
        const fs::path& clip = local.paths[0];
        out << "    Splitting video..." << std::endl;
        video_splitter::split_video(video_path.string(), clip.string(), s.start, s.end);
        out << "    Uploading video (" << megabytes(fs::file_size(clip)) << " MB)..." << std::endl;
        drive.upload_file(clip.string(), segment_folders::clip_name(folder.name, s.final_name), *p.folder_id);
        uploaded = true;
      }
    }
    // A transcript that is empty after trimming cuts nothing. A segment whose clip is also not
    // needed then counts as skipped.
    if (any_transcript && !base::trim(transcript_text).empty()) {
      if (!p.need_transcript) {
        out << "    Transcript already on Drive — skipping" << std::endl;
      } else {
        RemoveFiles local{{temp_dir / (piece + ".vtt")}};
        int cues = vtt_splitter::split_vtt(transcript_text, s.start, s.end, local.paths[0]);
        out << "    Uploading transcript (" << cues << " entries)..." << std::endl;
        drive.upload_file(local.paths[0].string(), segment_folders::transcript_name(folder.name, s.final_name),
                          *p.folder_id);
        uploaded = true;
      }
    }
    // A segment counts as split when at least one of its pieces was uploaded.
    if (uploaded) ++counts.split;
    else ++counts.skipped;
  }
  return counts;
}

namespace {

// One run of the phase, step by step.
class Run {
 public:
  Run(std::string filter, std::ostream& out) : filter_(std::move(filter)), out_(out) {}

  int operator()() {
    try {
      // Both checks run before Drive is touched, and a failure here ends the run with 1.
      config::validate_config(1);
      video_splitter::check_ffmpeg();
    } catch (const std::exception& e) {
      phase_failure::print(e.what());
      return 1;
    }
    prefix_ = phase_common::_filter_prefix(filter_);
    std::vector<std::string> banner{"  Phase 5: Split Exec Meeting Videos"};
    if (!prefix_.empty()) banner.push_back("  Filter: '" + filter_ + "'");
    phase_common::print_banner(out_, banner);
    drive_.emplace(google_auth::token_source());
    // No matching folders is not an error: the run returns 0 without a summary.
    if (!survey()) return 0;
    leave_out_split();
    cut_all();
    phase_common::print_summary(out_, "  Complete: " + std::to_string(split_) + " segment(s) split and uploaded, " +
                                          std::to_string(skipped_) + " already done, " + std::to_string(errors_) +
                                          " error(s)");
    return errors_ ? 1 : 0;
  }

 private:
  bool survey() {
    auto all = drive_->list_meeting_folders(*config::settings().GOOGLE_DRIVE_FOLDER_ID);
    const auto& keywords = config::settings().SPLIT_KEYWORDS;
    std::vector<gdrive::MeetingFolder> split;
    for (const auto& f : all) {
      // A folder is split by its name's keywords or by its id, and only then is the filter prefix
      // applied.
      if (config::is_split_meeting(f.name, keywords, f.id)) split.push_back(f);
    }
    folders_ = phase_common::filter_folders(split, prefix_);
    out_ << "Found " << folders_.size() << " exec meeting folder(s) (out of " << all.size() << " total)\n" << std::endl;
    if (folders_.empty()) {
      out_ << "Nothing to process." << std::endl;
      return false;
    }
    return true;
  }

  void leave_out_split() {
    // The returned count adds meetings to skipped_, which otherwise counts segments, so the
    // summary's "already done" mixes both.
    skipped_ += phase_common::leave_out_done(
        folders_, processed_state::SPLIT, " meeting(s) already split on an earlier run — skipped without lookups", out_);
  }

  void cut_all() {
    // Leaving early avoids creating a Sheets client and a run directory when every meeting was
    // left out.
    if (folders_.empty()) return;
    sheets::SheetsClient sheets(google_auth::token_source());
    RunDir dir;
    errors_ += phase_common::for_each_folder(folders_, out_, [&](const gdrive::MeetingFolder& f) {
      MeetingCounts c = process_exec_meeting(f, *drive_, sheets, dir.path(), out_);
      split_ += c.split;
      skipped_ += c.skipped;
      // Marking needs at least one counted segment and nothing held. A meeting with no workbook,
      // no ready segments or no sources counts 0 + 0 and is not marked.
      if (c.split + c.skipped > 0 && c.held == 0) processed_state::mark_done(f.id, processed_state::SPLIT);
    });
  }

  std::string filter_, prefix_;
  std::ostream& out_;
  std::optional<gdrive::GoogleDriveClient> drive_;
  std::vector<gdrive::MeetingFolder> folders_;
  int split_ = 0, skipped_ = 0, errors_ = 0;
};

}  // namespace

int process_all(const std::string& name_filter, std::ostream& out) {
  return phase_common::guarded(out, [&] { return Run(name_filter, out)(); });
}

int main(const std::vector<std::string>& argv) {
  remove_run_dir_on_signal();
  // The watcher is installed before the run starts, so the run directory made later is covered.
  return phase_common::entry(argv, process_all);
}

}  // namespace phase5
