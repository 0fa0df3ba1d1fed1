// The libraries that reading a device configuration file defined in
// memory, removed again between cases of the storage tests.
#pragma once

#include "library/mm.h"
#include "library/mm_int.h"

namespace sstest {

// Every library and drive defined in memory, the library types' own
// records with them.
inline void DestroyLibraries() {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  MmsLockMutex();
  MmsDestroyDrives();
  while (MmsLibDesc* lib = g->libHead) {
    RemoveFromLibList(lib);
    MmsUnlockMutex();
    MmsLtsEndDeleteLib(lib, 1);
    MmsLockMutex();
    DestroyLibDesc(lib);
  }
  MmsUnlockMutex();
}

}  // namespace sstest
