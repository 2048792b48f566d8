// SummaryFormatter: the one producer of shareable text, for a whole meeting or one topic. The
// text is plain, with *bold* and _italics_ marks that chat apps understand; lines are joined with
// a single line feed and nothing follows the last line.
#pragma once

#include <string>

#include "base/json.h"

namespace web {

class SummaryFormatter {
 public:
  // The whole meeting from its detail record (title, date, segments, decisions, actions):
  //   *Title* — date
  //   (empty line)
  //   per topic: *Name*  _start – end_ / summary / (empty line)
  //   *Decisions:* with "• " lines, then an empty line
  //   *Actions:* with "• action — owner _(due …)_" lines
  std::string format_meeting_summary(const Json& meeting) const;

  // One topic (a Segments row): the meeting line, "*Topic: name*  (start – end)", the attendees
  // in italics when known, and the summary after an empty line when there is one.
  std::string format_segment_message(const Json& segment, const std::string& meeting_title,
                                     const std::string& meeting_date) const;
};

}  // namespace web
