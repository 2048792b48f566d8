// The name of the event through which a Tessary process on Windows takes requests to end from
// other processes (a child started without a console gets no Ctrl+C or close events).
#pragma once

#include <string>

namespace base {

inline std::wstring end_event_name(unsigned long pid) { return L"Local\\tessary-end-" + std::to_wstring(pid); }

}  // namespace base
