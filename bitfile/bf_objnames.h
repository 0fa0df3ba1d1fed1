// The printable names of an object that the reports of bitfile services'
// volume and pool processes show, and the sizes of those names. The
// inventory fills the record (imResolveObjectAll) and includes this header
// for it; bitfile services ask for it through their calls up the floors
// (bitfile/README.md, "Calls up the floors").
#pragma once

#include <cstdint>

// The longest file-space name, terminator not counted.
constexpr int IM_FS_NAME_MAX = 1024;
// A printable object name: a high-level name, a blank and a low-level name.
constexpr int IM_OBJ_NAME_SIZE = 1538;

// Names of objects for messages and reports.
struct ImResolvedObject {
  int32_t versionsWanted;
  int32_t copyType;
  char nodeName[65];
  char fsName[IM_FS_NAME_MAX + 1];
  char objName[IM_OBJ_NAME_SIZE];
  char copyTypeText[2001];
  char fullName[IM_OBJ_NAME_SIZE + 2004];
  char versionText[2004];
  int32_t version;
  int32_t versions;
  int32_t fsId;
};
