// Recovery plan files kept on another server: the plan-file query
// descriptor that disaster-recovery planning fills for a display, and the
// display of a plan file's text, whole or limited to chosen stanzas. See
// server/README.md ("Plan files on another server").
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"

// One requested stanza of a plan file.
struct PlanFileStanza {
  char name[261];
  int number;            // the stanza's row in the stanza table
  PlanFileStanza* prev;
  PlanFileStanza* link;  // a stanza that is done once this one begins, or null
  PlanFileStanza* next;  // the next requested stanza of the list
  int begun;
  int done;
};
struct PlanFileStanzaList {
  int count;
  PlanFileStanza* first;
};

constexpr int RVX_PARTIAL_LINE_MAX = 32768;  // the most bytes a partial line holds

struct PlanFileQuery {
  OutputStream* stream;
  const char* className;      // set on the source server; null or empty on the target
  char sourceNode[65];        // set on the target: the node whose plan file is shown
  char platform[17];          // the platform named in the plan file's volume header
  PlanFileStanzaList* stanzas;  // null: every line is shown
  int completed;              // requested stanzas done
  int allShown;               // every requested stanza is done: further text is ignored
  int linesShown;
  char partial[RVX_PARTIAL_LINE_MAX + 1];
  int partialLength;
};

// Shows the next piece of a plan file's text; `length` 0 ends the text (a
// partial line kept is shown). 0; 7 when a line breaks the limits (more than
// 1998 characters once its "~" are escaped, more than 100 "~", a partial
// line over 32768 bytes) or a target-side query names no source node.
int smRvxSendPlanfile(const unsigned char* data, int length, PlanFileQuery* query);

// True when `text` (`length` bytes) is the stanza name or begins with it
// and its last blank stands right after it.
bool IsFoundStanzaName(const char* text, int length, const char* name);

// Whether a plan file of `volume` is kept on the target (and whether it is
// a snapshot): 0 found or not, 4 the target holds no objects, else the
// failure of reading its objects.
int smRvxGetObjForRPF(const char* server, const char* volume, int* found, int* snapshot);

// One plan object that this server stored on a target server, as the
// target lists it.
struct rpfObj {
  rpfObj* next;
  char name[4097];      // the plan object name
  char nodeName[65];    // this server's node on the target
  char devClass[31];    // this server's device class that stored it
  int32_t mcId;
  HiLo64 size;          // as stored: the 8-byte volume header and the 255-byte plan header included
  int32_t marked;
  PackedDate delDate;   // when marked
  int32_t kind;         // 0 RPF, 1 RPFS
};
struct rpfObjList {
  rpfObj* first;
  rpfObj* last;
};
// Appends one entry: 0, or 30 after message 132.
int rvxAddToRPFobjList(rpfObjList* list, const char* name, const char* nodeName, const char* devClass, int32_t mcId,
                       HiLo64 size, int32_t marked, PackedDate delDate, int32_t snapshot);
void FreeRPFobjList(rpfObjList* list);

// This server's plan objects on `server` stored through device class
// `className` (null: any), of kind 0 (RPF), 1 (RPFS) or 2 (both), appended
// to `list`, one per plan (its first volume object): 0; 4 none; 8 the
// target could not be reached; else the failure of reading its objects.
int smRvxGetObjsForRPFs(const char* server, rpfObjList* list, int kind, const char* className);

// The device class, marked-for-deletion flag and deletion date of an
// archive object kept here for a source server, from its object
// information: 0, or 2 for a record that is not one (nothing set then).
int smRvxGetObjInfo(const unsigned char* objInfo, int length, char* className, int classSize, int* marked,
                    PackedDate* delDate);
