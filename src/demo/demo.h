// The demo (`tessary --demo`): the whole app, signed in as a sample person, against the fake
// cloud of the tests running inside this process on 127.0.0.1, in a project directory of its own
// that is removed on exit. The cloud holds sample meetings (transcripts and analyses shipped in
// resources/demo/, videos made with ffmpeg), seven of them already filed and one new recording
// waiting in Zoom for the dashboard's "Run now". A model stand-in answers the analysis, naming
// and search requests from the shipped analyses, so nothing leaves the computer and the
// person's own configuration, files and scheduled job are never read or written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace demo {

// One sample meeting of resources/demo/samples.json.
struct Sample {
  std::string name;   // file stem: NAME.vtt (transcript) and NAME.json (analysis)
  std::string topic;  // the Zoom topic
  int days_ago = 0;   // recorded that many days before the demo starts
  std::string time;   // local start "HH:MM"; empty: two hours before the demo starts
  bool is_new = false;  // waits in Zoom for the first run instead of being filed at start
  std::string vtt;      // the WebVTT transcript
  std::string analysis;  // the shipped analysis (JSON text): segments with "keywords", actions
                         // with "due_in_days", optional "folder_names" for the split phase
};

struct SampleSet {
  std::string person_name, person_email, split_keywords;
  std::vector<Sample> meetings;
};

// Reads samples.json and every sample's transcript and analysis from `dir`. Throws
// std::runtime_error naming the file that is missing or malformed.
SampleSet load_samples(const std::filesystem::path& dir);

// A sample's analysis as the analysis phase asks Claude for it: the shipped record without its
// search keywords and folder names, each "due_in_days" made a date counted from `meeting_date`
// (YYYY-MM-DD), "Not specified" where it has none.
Json analysis_record(const Sample& sample, const std::string& meeting_date);

// The model stand-in: the text of the assistant's answer to a Messages API request. Recognises
// the analysis request (by its "Meeting:" line), segment naming (by the meeting's name) and
// transcript search (by its system prompt); a recording that is not a sample gets one segment
// spanning its transcript, and any other request a short note that the demo cannot answer it.
std::string model_answer(const SampleSet& samples, const Json& request);

// The demo's entry: prepares the sandbox, serves the app until stopped, cleans up. Returns the
// exit status.
int main(bool no_browser);

}  // namespace demo
