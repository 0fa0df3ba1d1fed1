// sm_data: object data of a store and a restore over a session, Confirm
// pacing, backup-set forwarding and the audit of stored verb streams.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/pk.h"

struct OutputStream;
struct SessionDescriptor;

// ===========================================================================
// Data verbs: object data of a store and a restore, Confirm pacing,
// backup-set forwarding and the audit of stored verb streams
// (session/data_verbs.cpp; session/README.md, "Data verbs")
// ===========================================================================

// The state of the object being restored (objectState).
enum SmObjectState {
  SM_OBJ_NEW = 0,
  SM_OBJ_IN_PROGRESS = 1,
  SM_OBJ_HEADER_SENT = 2,
  SM_OBJ_SKIP = 3,
  SM_OBJ_STOP = 4,
  SM_OBJ_HEADER_AHEAD = 5,  // the header went ahead of the data
};

// What SmSendObject does with the records of a backup set (backupSetMode).
enum SmBackupSetMode { SM_BSET_RESTORE = 0, SM_BSET_FS_QUERY = 1, SM_BSET_TOC = 2 };

constexpr uint32_t SM_DATA_VERB_MAX = 32764;         // data of one Data verb (32,768 less its header)
constexpr uint32_t SM_EXT_DATA_VERB_MAX = 1048564;   // data of one ExtendedData verb (1 MB less 12)
constexpr uint32_t SM_PARTIAL_DATA_PIECE = 16382;
constexpr uint32_t SM_CONFIRM_BYTE_THRESHOLD = 65528;

// Returns of SmSendData and SmSendObject besides 0 and -1.
constexpr int SM_RC_NO_MEMORY = 3;
constexpr int SM_RC_BAD_OBJECT_HEADER = 13;
constexpr int SM_RC_STREAM_DONE = 91;  // the backup set need not be read further

// Prepares a store: 0, or -1 (the session ended, a verb other than an object
// header is pushed, or data is still pending).
int SmBeginRecvData(SessionDescriptor* session);
// The data callback of a store: up to `wanted` object bytes into `buffer`,
// their count in *gotOut (0 at the end of the data). 0, or -1 (the session
// ended, SignOff ended the data, or the first-byte check failed).
int SmRecvNextData(SessionDescriptor* session, unsigned char* buffer, uint32_t wanted, uint32_t* gotOut);
// Reads and discards the rest of an object's data, answering Confirm verbs
// with `confirmResult`; the verb that ends the data is pushed. 0 or -1.
int SmAbsorbData(SessionDescriptor* session, int confirmResult);
// The data callback of a restore: the object's bytes, its header first. 0;
// -1 on a transfer failure or refusal; 3 without memory; 13 for an invalid
// object header.
int SmSendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length);
// The object callback of a restore or query from a backup set: one stored
// verb of `length` bytes. 0; -1; 91 when the stream need not be read further.
int SmSendObject(SessionDescriptor* session, unsigned char* verb, uint32_t length);
// Sends Confirm and reads the answer: 0 (go on) or -1.
int SmSendConfirmation(SessionDescriptor* session);
// Ends a retrieve's read begun with `confirmAhead` set: reads the answer to
// the Confirm sent after the object's header, if one is pending, and sends
// the bytes held behind it. 0; -1 when the answer stops or skips the object
// (objectState says which, as after SmSendConfirmation) or the session
// failed. `confirmAhead` is cleared.
int SmSettleData(SessionDescriptor* session);
// Clears the object-header state of a restore (objectHeaderSize 0 included).
void ResetRestoreVars(SessionDescriptor* session);

// The audit of the stored verb stream of the bitfiles on a volume.
struct SmAuditVolDesc;
// A descriptor (tracked memory), or null after message 132.
SmAuditVolDesc* smBeginAuditVol(int report);
// Checks one piece of bitfile `bitfileId` (id 0: a residual piece). 0, 4
// when the inventory cannot say the object's header size, 14 for a stream
// without a valid header. *headerSizeOut the header size found in the data
// when the inventory did not know it (else unchanged); *resultOut 1 nothing
// to check, 2 more header bytes needed, 3 the header ended in this piece.
int smAuditBitfile(SessionDescriptor* session, HiLo64 bitfileId, SmAuditVolDesc* descriptor,
                   const unsigned char* bytes, uint32_t length, int32_t* headerSizeOut, int* resultOut);
void smEndAuditVol(SmAuditVolDesc* descriptor);
