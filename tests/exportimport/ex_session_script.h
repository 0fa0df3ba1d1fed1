// The far side of an in-process export/import session, played by a script
// of the test's: ScriptEntry is the side's entry; it runs g_script on the
// endpoint, ends the side and then sets g_scriptEnded.
#pragma once

#include <atomic>
#include <functional>

#include "exportimport/ex_int.h"

namespace extest {

inline std::function<void(void*)> g_script;
inline std::atomic<bool> g_scriptEnded{false};

inline int ScriptEntry(void* endpoint) {
  if (g_script) g_script(endpoint);
  xiEndSessionSide(endpoint);
  g_scriptEnded.store(true);
  return 0;
}

}  // namespace extest
