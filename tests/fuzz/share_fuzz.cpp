// Fuzz target: what a Zoom share page and its JSON answers hold never crashes the readers: the
// link pattern, page values, the passcode form, the download decision and the start time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "zoom_share.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto link = zoom_share::parse_link(text)) {
    if (link->base.empty() || link->base.back() != '/' || (link->kind != "play" && link->kind != "share")) std::abort();
  }
  zoom_share::_page_value(text, "fileId");
  zoom_share::_page_value(text, "meetingId");
  zoom_share::_passcode_form(text);
  zoom_share::_parse_iso(text);
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    zoom_share::_download_decision(j);
    zoom_share::_start_time(j);
  }
  return 0;
}
