// pvr: the device configuration file: the records of its lines that a restore
// keeps, and the vector through which the layers beneath its reader reach it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/pvr.h"

// The kinds of line whose components are not in this build: their lines are
// kept as read (the physical lines of the command, each ended by "\n") and
// written back unchanged in their kinds' places when the file is rewritten,
// never applied.
enum PvrKeptKind {
  PVR_KEPT_LIBRARY = 0,
  PVR_KEPT_DRIVE = 1,
  PVR_KEPT_LIBINVENTORY = 2,
  PVR_KEPT_PATH = 3,
  PVR_KEPT_KINDS = 4,
};
struct PvrDevconfigKept {
  std::vector<std::string> lines[PVR_KEPT_KINDS];
  int32_t firstLine[PVR_KEPT_KINDS] = {};  // line number of the first of each kind
  bool holdsPassword = false;               // a password line or keyword was read
};

// The reader of the device configuration file stands above the library
// manager (devadmin/devadmin.h); the storage services, beneath it, reach it
// through this vector, which the start-up fills when the program is loaded
// (startup/component_links.cpp). An empty slot answers as a reader that is
// not there: 1 (the file cannot be read) with `kept` emptied. The writer of
// a class's DEFINE DEVCLASS line stands there too; empty, it answers 21 (the
// line cannot be made) and writes nothing.
struct DevClassQuery;  // storage/ss.h
struct PvrDevconfigCalls {
  int (*pvrProcessDevconfig)(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                             PvrDevconfigKept* kept);
  int (*pvrWriteDevClass)(void* context, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten);
};
// Copies the vector (null: every slot empty).
void pvrSetDevconfigCalls(const PvrDevconfigCalls* calls);

namespace pvrcfg {
// devadmin/devadmin.h describes the call.
int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept);
int pvrWriteDevClass(void* context, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten);
}  // namespace pvrcfg
