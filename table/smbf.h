// Objects read through the database server and the no-query-restore wait:
// the storage agent's side (the per-object decision, the retrieve verb, its
// relay to the client, the wait request, the restore information and the
// restart of a restore's bitfile session) and the database server's side
// (serving the retrieve and the wait). See table/README.md, "Retrieves
// through the database server".
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct admResourceObject;
struct tmTxnDesc;

namespace tb {

constexpr int RTRV_HEADER_LENGTH = 10;        // ObjRtrv and ObjRtrvPartial before the object list
constexpr int RTRV_ENTRY_LENGTH = 8;          // object id (high, low)
constexpr int RTRV_PARTIAL_ENTRY_LENGTH = 24; // object id, offset, length (each high, low)
constexpr int NQR_WAIT_LENGTH = 117;
constexpr int NQR_WAIT_NAME_AT = 52;
constexpr int NQR_WAIT_NAME_MAX = NQR_WAIT_LENGTH - NQR_WAIT_NAME_AT;  // 65
constexpr int NQR_WAIT_RESP_LENGTH = 33;
constexpr int RESTORE_OBJECT_INFO_LENGTH = 48;
constexpr int SERVER_END_OBJ_DATA_LENGTH = 13;
constexpr uint32_t REDIRECT_STAGING_SIZE = 0x100000;  // 1 MB
constexpr int NQR_UNSET_WAIT_MS = 60000;  // the wait before a request whose timestamp has no year

// Results of smObjRtrv.
enum SmObjRtrvResult {
  RTRV_OK = 0,
  RTRV_CLIENT_ENDTXN = 1,     // the client's answer to EndTxn was not EndTxn or was not forwarded
  RTRV_CLIENT_FAILURE = 3,
  RTRV_NO_SESSION = 8,
  RTRV_SERVER_FAILURE = 14,
  RTRV_NO_RELAY = 18,
};

// Codes of the no-query-restore wait.
enum NqrWaitCode {
  NQR_OK = 0,
  NQR_NO_ANSWER = 1,
  NQR_BAD_TYPE = 5,          // server: a condition type other than 1 or 2; agent: another answer verb
  NQR_NO_SESSION = 7,
  NQR_NO_RESTORE = 8,
  NQR_ABORTED = 21,          // the waiter was aborted; agent: no memory
  NQR_CANCELLED = 24,
};

// The fields of a NQRWaitCondition.
struct NqrWaitFields {
  uint16_t conditionType = 0;
  uint16_t sessNum = 0;
  PackedDate timestamp{};
  const unsigned char* name = nullptr;
  uint16_t nameLength = 0;
};
int BuildNqrWait(const NqrWaitFields& fields, unsigned char* out, int outSize);
// 0, or -1 for a verb that is not a sound NQRWaitCondition.
int ReadNqrWait(const unsigned char* verb, int length, NqrWaitFields* fields);
int BuildNqrWaitResp(int32_t code, unsigned char* out, int outSize);
int ReadNqrWaitResp(const unsigned char* verb, int length, int32_t* code);
int BuildRestoreObjectInfo(PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly, unsigned char* out,
                           int outSize);
int BuildServerEndObjData(uint32_t objIdHigh, uint32_t objIdLow, unsigned char* out, int outSize);

}  // namespace tb

// ---------------------------------------------------------------------------
// Storage agent
// ---------------------------------------------------------------------------

// 1 when the object must be read through the database server.
int smCheckRemoteBitfile(SessionDescriptor* client, void* bfSession, uint32_t objIdLow, uint32_t objIdHigh);
// The answers smCheckRemoteBitfile found for the first volumes of the
// objects of one retrieve verb, by volume: the verb's later objects on a
// volume take its answer instead of asking the database server for the
// volume's pool and the pool's LAN-free path again. `order` is the retrieve
// order of the last object looked up (its aggregate and first volume): the
// next object of the same aggregate takes that volume instead of having the
// copies and volumes of the aggregate weighed again.
// The look-ups of the verb run in one transaction of their own, `txn`,
// ended with the memo.
struct SmRemoteMemo {
  static constexpr int kVolumes = 8;
  static constexpr int kOrderSize = 32;
  int count = 0;
  int32_t volume[kVolumes] = {};
  int remote[kVolumes] = {};
  uint8_t order[kOrderSize] = {};
  tmTxnDesc* txn = nullptr;
  SmRemoteMemo() = default;
  SmRemoteMemo(const SmRemoteMemo&) = delete;
  SmRemoteMemo& operator=(const SmRemoteMemo&) = delete;
  ~SmRemoteMemo();
};
// smCheckRemoteBitfile with the verb's answers kept in `memo`.
int smCheckRemoteBitfileMemo(SessionDescriptor* client, void* bfSession, uint32_t objIdLow, uint32_t objIdHigh,
                             SmRemoteMemo* memo);
// Appends one object to the retrieve verb `verb` (of `verbSize` bytes) built
// for the database server: ObjRtrvPartial with offset and length when the
// client session retrieves partially, else ObjRtrv. An empty verb (length
// below 10) is begun here. 0, or 1 when the verb has no room for the object.
int smAddRedirectfile(SessionDescriptor* client, uint32_t objIdHigh, uint32_t objIdLow, HiLo64 offset,
                      HiLo64 length, const unsigned char* clientVerb, unsigned char* verb, int verbSize);
// Sends the built retrieve verb to the database server and relays the
// answer to the client: a SmObjRtrvResult.
int smObjRtrv(SessionDescriptor* client, unsigned char* verb);
struct RedirectRec;
int RedirectData(void* redirect);
void TerminateRedirect(RedirectRec* redirect, uint32_t received, int threadNumber);
// Asks the database server to add this agent as a sender of the no-query
// restore begun at `timestamp` and to hold it until condition 1 or 2.
int smNQRWaitCondition(int conditionType, PackedDate timestamp);
// As smNQRWaitCondition, with the server's answer as it came: 8 (no such
// restore) stays 8, so a sink can tell a restore that is gone from one whose
// condition was met.
int smNQRWaitConditionCode(int conditionType, PackedDate timestamp);
int smSendRestoreObjectInfo(SessionDescriptor* client, PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly);
// Ends the session's bitfile session and begins a new one for retrieval: 0
// or the code of bfBeginSession.
int smBfRestartSession(SessionDescriptor* session, HiLo64 aggregateSize, int keepMountPoint);

// ---------------------------------------------------------------------------
// Database server
// ---------------------------------------------------------------------------

int SmBfDoRtrv(SessionDescriptor* session, unsigned char* verb);
int SmDoNQRWaitCondition(SessionDescriptor* session, unsigned char* verb);
