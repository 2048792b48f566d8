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

  // Topic `index` of the meeting's segments (which the caller has checked exists): the meeting
  // line, "*Topic: name*  (start – end)", the attendees in italics when known, and the summary
  // after an empty line when there is one.
  std::string format_segment_message(const Json& meeting, size_t index) const;
};

// The name a topic is shown under, on the meeting page and in the shareable text alike: its
// final name, except where that is the placeholder an unsplit meeting files every topic under
// (the meeting's own title, from `folder_name`), when the topic's analysed title stands in.
// Empty when the row names nothing.
std::string topic_name(const Json& segment, const std::string& folder_name);

}  // namespace web
