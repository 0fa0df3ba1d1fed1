// A FILE device class of a library on the device layer's class list, for
// media-management tests that resolve FILE volume names without the device
// classes' catalogue. The device layer must be started (pvrInitPart1, which
// also makes a new media-management block).
#pragma once

#include <cstdio>
#include <string>

#include "device/pvr.h"
#include "kernel/pk.h"

namespace mmstest {

class FileClassForTest {
 public:
  FileClassForTest(const char* className, const char* library, const char* directory) : name_(className) {
    cls_.name = name_.data();
    cls_.devType = DEVTYPE_FILE;
    std::snprintf(cls_.library, sizeof cls_.library, "%s", library);
    std::snprintf(cls_.directory, sizeof cls_.directory, "%s", directory);
    CreateLatch(&cls_.latch);
    pkAcquireMutex(&pvrVars()->mutex);
    cls_.next = pvrVars()->classList;
    pvrVars()->classList = &cls_;
    pkReleaseMutex(&pvrVars()->mutex);
  }
  ~FileClassForTest() {
    pkAcquireMutex(&pvrVars()->mutex);
    pvrVars()->classList = cls_.next;
    pkReleaseMutex(&pvrVars()->mutex);
    DestroyLatch(&cls_.latch);
  }
  FileClassForTest(const FileClassForTest&) = delete;
  FileClassForTest& operator=(const FileClassForTest&) = delete;

 private:
  std::string name_;
  pvrClassDesc cls_{};
};

}  // namespace mmstest
