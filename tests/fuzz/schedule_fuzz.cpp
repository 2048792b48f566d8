// Fuzz target: the parsers of what outside tools and files hand the schedule and the user store
// (launchd property lists, schtasks output, crontabs, systemd timers, Fernet tokens) never crash
// on any text, and removing our crontab entry always removes every marker line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fernet.h"
#include "base/text.h"
#include "scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  scheduler::parse_launchd_plist(text);
  scheduler::parse_schtasks_query(text);
  scheduler::systemd_timer_time(text);
  auto lines = base::split(text, '\n');
  scheduler::crontab_time(lines);
  for (const auto& line : scheduler::crontab_without_ours(lines)) {
    if (base::trim(line) == scheduler::CRON_MARKER) std::abort();
  }
  static const base::Fernet fernet("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  fernet.decrypt(text);
  return 0;
}
