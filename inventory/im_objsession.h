// im_objsession: object sessions, what a client wants from a backup set.
#pragma once

#include "inventory/im.h"

// ---------------------------------------------------------------------------
// Object sessions: what a client wants from a backup set (inventory/
// im_objsession.cpp; see inventory/README.md, "Object sessions").
// ---------------------------------------------------------------------------

#include "kernel/strutil.h"

constexpr int IM_OBJSESS_NAME_SIZE = 64;      // osNodeName, osOwner
constexpr int IM_OBJSESS_SET_NODE_SIZE = 65;  // setNodeNameCopy, terminator included
constexpr int IM_OBJSESS_SET_NAME_SIZE = 65;  // setNameCopy, terminator included

// One filter pattern: its entry in `filterStrings` (-1 until set) and length.
struct ObjFilterRef {
  int32_t index;
  int32_t length;
};

// "Inventory Object Session Descriptor": one per request, created by
// imInitObjSession and freed by imEndObjSession. The request's node text and
// owner pattern follow the block.
struct ObjSession {
  void* osRequest;  // the session layer's request record, kept, not read
  int32_t osKind;   // 3 object-set restore, 2 object-set file space query
  SessionDescriptor* osSession;
  int32_t osSessNum;
  int32_t osNodeId;
  char osNodeName[IM_OBJSESS_NAME_SIZE];  // not terminated
  int32_t osNodeNameLen;
  char osOwner[IM_OBJSESS_NAME_SIZE];  // not terminated; length 0: any owner
  int32_t osOwnerLen;
  char* reqNodeName;  // in the block
  int32_t reqNodeNameLen;
  char* ownerPattern;  // in the block
  int32_t ownerPatternLen;
  uint8_t osObjType;     // 1, 2 or 8; 255 any
  int32_t osSubdirMode;  // 0 none, 1 top directory, 2 every directory on the path
  ObjFilterRef fsFilter;
  ObjFilterRef hlFilter;
  ObjFilterRef llFilter;
  int32_t lastFilterIndex;  // -1 at creation
  slist filterStrings;
  int32_t setNodeId;
  const char* setNodeName;  // the copy below
  int32_t setNodeNameLen;
  int32_t setFsId;      // 0x3FFFFFFF
  const char* setName;  // the copy below
  int32_t setNameLen;
  PackedDate setDate;
  HiLo64 setObjId;
  uint8_t setType;
  uint8_t setFlag;
  uint8_t setVolCount;
  slist setVols;
  char setNodeNameCopy[IM_OBJSESS_SET_NODE_SIZE];
  char setNameCopy[IM_OBJSESS_SET_NAME_SIZE];
  char setDevClass[31];  // the device class of the set's volumes
};

// Creates the session of a request (*out cleared first). `objType` 1, 2 or
// 8, or 5 or 255 for every type; `subdirMode` 0, 1 or 2. 0; 25 for another
// object type; 19 with a diagnostic for a node name or owner longer than 64
// bytes, or a negative length; 14 after message 132.
int imInitObjSession(void* request, int32_t kind, SessionDescriptor* session, int32_t sessNum, int32_t nodeId,
                     const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                     const char* reqNodeName, int32_t reqNodeNameLen, const char* ownerPattern,
                     int32_t ownerPatternLen, uint8_t objType, int32_t subdirMode, ObjSession** out);
// Binds the session to the backup set `setName` of node `setNodeName` (set
// type 7), in a read-only transaction of its own: its id, date, flag and
// volumes. 0; 25 for another set type; 14 when no transaction can begin; 4
// unknown node; 8 no such set; 19 after a diagnostic (a name that does not
// fit its copy among them) or a failed look-up.
int imInitObjectSet(void* request, ObjSession* os, const char* setNodeName, int32_t setNodeNameLen,
                    const char* setName, int32_t setNameLen, uint8_t setType);
// Adds a filter of three encoded patterns (file space, high-level and
// low-level name), which then select objects. 0; 14 without memory (the
// later patterns stay unset); 19 with a diagnostic for a negative length or a
// pattern holding a zero byte.
int imAddObjFilter(ObjSession* os, const char* fsPattern, int32_t fsLength, const char* hlPattern, int32_t hlLength,
                   const char* llPattern, int32_t llLength);
// 1 when the node name, set name and set type are the session's set, else 0.
int imObjSetQualifies(ObjSession* os, const char* setNodeName, int32_t setNodeNameLen, const char* setName,
                      int32_t setNameLen, uint8_t setType);
// Whether an object read from the set (node, owner, file space, the file
// space's delimiter, the record's object type, names) is selected: 0; 8
// filtered out (also for a session without a filter, or none at all); 23
// another node or owner.
int imObjectQualifies(ObjSession* os, const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                      const char* fsName, int32_t fsNameLen, char delimiter, uint8_t objType, const char* hlName,
                      int32_t hlNameLen, const char* llName, int32_t llNameLen);
// Frees the session with its lists and clears *os (a null pointer or
// session is accepted).
void imEndObjSession(ObjSession** os);
