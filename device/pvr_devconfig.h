// pvr: reading and rewriting the device configuration file: the records a
// restore keeps, the line mask of passwords.
#pragma once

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

// Reads one device configuration file in two passes. `*file` is open for
// reading and is rewound for the second pass (it stays open); `fileName`
// names it in messages; `deviceClass` is the class sought (empty at start-up:
// device class lines are checked and read past; classes come from the
// catalogue). The class sought is defined and committed in the device layer
// from its line, its id in *classId. The identity lines go to the command
// processor and DEFINE SERVER lines to the server list as they are read; the
// lines of components not built go to `kept`. 0; 1 a line that a handler
// refused (or the file cannot be read again); 12 an error in the file (after
// its messages); the parser's or the definition's code for the class
// sought. On any result but 0 `kept` is emptied and a class this file
// defined is dropped.
int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept);
// The line with every password value replaced by "?***?": the values of
// keywords that abbreviate PASSWORD, SERVERPASSWORD or STAPASSWORD, and all
// words after the object of SET SERVERPASSWORD or SET STAPASSWORD.
std::string pvrMaskDevconfigLine(const std::string& line);
