// bf: bitfile services. Client objects and aggregates stored as bitfiles in
// storage pools, with their sessions, transactions and locks. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of bitfile services
// ===========================================================================

// Creates the bitfile services anchor (slot 9) and starts the sequential
// store. 0, or non-zero on failure.
int bfInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of bitfile services with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int bfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the bitfile tables in the installation transaction: 0, or non-zero.
int bfInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the media waits of a bitfile session in the name of `adminName`:
// 0, or non-zero when there was nothing to cancel.
int bfCancelMediaWaits(void* bfSession, const char* adminName);

// ===========================================================================
// Bitfile sessions and retrieve order (table/smbf*.cpp call these)
// ===========================================================================

#include <cstdint>

#include "kernel/pk.h"

constexpr int BF_SESSION_RETRIEVE = 6;  // operation type of a retrieve

// Opens a bitfile session for operation `type`: 0 and the session in
// *session, or a code.
int bfBeginSession(int type, void** session);
// Closes a bitfile session (null does nothing).
void bfEndSession(void* session);
// The expected aggregate size, the keep-mount-point flag and the media-event
// callback of a bitfile session: 0 or a code.
int bfSetAggregateSize(void* session, HiLo64 size);
int bfSetKeepMP(void* session, int keep);
int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), void* owner);
// The first volume of the object's retrieve order: 0 and the volume id, or
// a code.
int bfGetRtrvOrder(void* session, uint32_t objIdHigh, uint32_t objIdLow, int32_t* firstVolumeId);

// ===========================================================================
// Backup-set stream (the generation of a backup set writes through these)
// ===========================================================================

#include "kernel/strutil.h"

struct OutputStream;

// Actions of bfWriteObjectSet.
constexpr int BF_OBJSET_NO_BITFILE = 0;  // a verb of an object without stored data
constexpr int BF_OBJSET_BITFILE = 1;     // the stored data of the object whose id is the value
constexpr int BF_OBJSET_FLUSH = 2;       // what remains at the end
constexpr int BF_OBJSET_TOC = 3;         // a table-of-contents record
constexpr int BF_SESSION_OBJSET = 11;    // bitfile session of a backup-set generation

// Opens the self-describing output stream of a backup set in the device
// class on the given volumes (and scratch volumes when allowed) and writes
// the header verb as its first record: 0 and the set context, or the
// stream's code after its message.
int bfInitObjSet(int32_t processNumber, const unsigned char* headerVerb, int32_t headerLength,
                 const char* deviceClass, slist volumes, int scratch, void* bfSession, void** setContext);
// Writes one entry of the stream (see BF_OBJSET_*). For action 1 the writer
// reads the stored data of the object and calls back imIncludeObjInSet and
// imRecordObjInTOC with `callerRecord` for each logical file it meets:
// 0 and the bytes written, 87 for inconsistent arguments, 18 when a cancel
// interrupted the stream, 24 passed back from imIncludeObjInSet, or another
// code.
int bfWriteObjectSet(void* setContext, int action, const unsigned char* verb, const unsigned char* tocRecord,
                     int32_t length, uint32_t valueLow, uint32_t valueHigh, uint64_t* bytesWritten,
                     void* callerRecord);
// Closes the stream and frees the context (null does nothing): 0 or the
// stream's code; the names of the volumes written are returned either way.
int bfCloseObjectSet(void* setContext, slist* volumesWritten);
// Whether stored data exists for the object: 0 and a non-zero value, 0 and
// the value 0 when there is none, 82 (lock), 87 (table).
int bfExistsBitfile(tmTxnDesc* transaction, const char* caller, OutputStream* stream, uint32_t objIdLow,
                    uint32_t objIdHigh, uint64_t* value);

// The calls above and the bitfile session go through this vector while a
// slot is filled (tests fill it with a stream of their own); an empty slot
// answers that the call is not available. Returns the vector in force
// before; null empties every slot.
struct BfObjSetVector {
  int (*beginSession)(int type, void** session);
  void (*endSession)(void* session);
  int (*initObjSet)(int32_t processNumber, const unsigned char* headerVerb, int32_t headerLength,
                    const char* deviceClass, slist volumes, int scratch, void* bfSession, void** setContext);
  int (*writeObjectSet)(void* setContext, int action, const unsigned char* verb, const unsigned char* tocRecord,
                        int32_t length, uint32_t valueLow, uint32_t valueHigh, uint64_t* bytesWritten,
                        void* callerRecord);
  int (*closeObjectSet)(void* setContext, slist* volumesWritten);
  int (*existsBitfile)(tmTxnDesc* transaction, const char* caller, OutputStream* stream, uint32_t objIdLow,
                       uint32_t objIdHigh, uint64_t* value);
};
BfObjSetVector bfSetObjSetVector(const BfObjSetVector* vector);
