// The import verbs of another server's export on an administrative session
// (type 9): file-space definitions, archive copies, backup versions,
// space-managed files and access rules inside the peer's transaction, the
// EndTxn that applies the queued inserts, and the queries and preparation
// steps of a server-to-server export.
//
// Only an administrator with system authority is served, and an insert may
// name only a transaction that this session began. Every verb is checked
// against its own length before any field is read or copied, and every copy
// into a fixed buffer is bounded.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "exportimport/ex.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/nd.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Verb codes.
constexpr uint32_t kEndTxn = 19;
constexpr uint32_t kMigrQryItem = 53;
constexpr uint32_t kXIArchive = 112;
constexpr uint32_t kXIBackup = 113;
constexpr uint32_t kXISpaceMg = 114;
constexpr uint32_t kXIAuth = 115;
// The response codes (117, 119, 121, 123, 125 and 181) are codes this side sends. Served does not
// list them, so a peer that sends one as a request ends the session as a protocol error. A new
// request verb needs an entry in Served as well as a case in ServeVerb and Refuse.
constexpr uint32_t kXIInsertResp = 117;
constexpr uint32_t kXIPrepParms = 118;
constexpr uint32_t kXIPrepParmsResp = 119;
constexpr uint32_t kXIQryDefn = 120;
constexpr uint32_t kXIQryDefnResp = 121;
constexpr uint32_t kXIQryObject = 122;
constexpr uint32_t kXIQryObjectResp = 123;
constexpr uint32_t kXIFSImportEnhanced = 124;
constexpr uint32_t kXIInsertResp2 = 125;
constexpr uint32_t kFSQry = 179;
constexpr uint32_t kFSQryRespEnhanced = 181;

// Caps of the names taken from a verb.
constexpr int kNodeNameMax = 64;
// The caps shorten and do not reject: VerbView::Pair cuts a longer name to the cap, provided that
// all of its bytes lie inside the verb. Buffers for these names are declared one byte larger than
// the cap, to hold the terminator that CopyField writes.
constexpr int kFsNameMax = 1024;
constexpr int kClassNameMax = 30;
constexpr int kTextMax = 1024;
constexpr int kPoolNameMax = 30;
constexpr int kDomainNameMax = 30;

// Copy types of the name resolution.
constexpr int kCopyBackup = 1;
// Backup and archive pass their value on to pmGetDestination as the copy type. Space management
// takes a different call there, which needs no copy group.
constexpr int kCopyArchive = 2;
constexpr int kCopySpaceMg = 4;

// Stands in for a management class that the policy does not know, and for a known class that
// yields no destination in the node's domain. ResolveIds handles both cases.
constexpr int kDefaultClassId = 1;

// What the session keeps between import verbs (held in the loop's delta-base
// slot): the delta-base record, the import transaction named by the inserts
// and the duplicate-check flag of the export control.
struct ImportState {
  // Node of the latest group type 1 backup accepted by DoImportBackup. When another node follows,
  // deltaStored and deltaPending are set anew. EndImportTxn marks the node through
  // NdSetDeltaStored and flips the two flags only once the inventory update has succeeded too.
  int32_t deltaNodeId;
  char deltaNodeName[kNodeNameMax + 1];
  int32_t deltaStored;
  int32_t deltaPending;
  // Says whether importTsn means anything. The transaction is kept by its number and not as a
  // pointer, because it may have ended between two verbs: EndImportTxn looks it up again and
  // treats a missing one as an error.
  int32_t haveTxn;
  Tsn importTsn;
  // Set by the preparation verb of an import and left alone by EndTxn, so it holds for the
  // transactions that follow. It also changes how a failed object is reported, see Finish.
  int32_t duplicateCheck;
  // Set when DoImportBackup opens the group map. The map itself hangs on session->importCtx; the
  // flag here keeps Idle from letting the state go while the map is in use.
  int32_t groupMapOpen;
};

// With `create` a missing state is allocated and stored in the slot; without it the caller gets
// null when there is none. Null also comes back for a null slot or failed allocation, so each
// caller has to check.
ImportState* State(void** slot, bool create) {
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && create) {
    void* memory = PK_ALLOC(sizeof(ImportState));
    if (memory == nullptr) return nullptr;
    // Zero is the starting value every field relies on: no transaction, no delta node, no
    // duplicate check, no group map. A state in that condition is what Idle recognises.
    std::memset(memory, 0, sizeof(ImportState));
    *slot = memory;
  }
  return static_cast<ImportState*>(*slot);
}

// A field of a verb: an offset and length pair into the data area.
struct Field {
  // Points into the verb buffer, is not terminated and lives no longer than the verb. An empty
  // field has a null pointer and length 0, so code that passes it to a memory function must look
  // at the length first.
  const char* data = nullptr;
  int32_t length = 0;
};

// The verb as received, with the length its header gives.
struct VerbView {
  const unsigned char* bytes;
  uint32_t length;
  uint32_t fixed;
  // `end` is exclusive: a two-byte field at 53 needs Holds(55).
  bool Holds(uint32_t end) const { return end <= length; }
  // Reads the pair at `at`; false when the pair or its data lie outside the
  // verb. The length used is capped at `cap`.
  bool Pair(uint32_t at, int cap, Field* out) const {
    // A pair is four bytes, a two-byte offset followed by a two-byte length. The offset counts
    // from the end of the fixed part, not from the start of the verb.
    if (!Holds(at + 4)) return false;
    uint32_t offset = GetTwo(bytes + at);
    uint32_t size = GetTwo(bytes + at + 2);
    // An absent field is sent with length 0. Its offset is not looked at, so no value there can
    // make the verb fail.
    if (size == 0) {
      *out = Field{};
      return true;
    }
    // The full size is tested before the cap applies, so an over-long name is cut but one that
    // runs past the verb is refused. With fixed 75, offset 10 and size 20 the verb must have at
    // least 105 bytes. The sum is taken in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(fixed) + offset + size > length) return false;
    out->data = reinterpret_cast<const char*>(bytes + fixed + offset);
    out->length = static_cast<int32_t>(size < static_cast<uint32_t>(cap) ? size : static_cast<uint32_t>(cap));
    return true;
  }
  // Reads the high word first and checks no bounds; the caller must have made sure that the verb
  // holds `at` + 8 bytes.
  uint64_t Eight(uint32_t at) const {
    return (static_cast<uint64_t>(GetFour(bytes + at)) << 32) | GetFour(bytes + at + 4);
  }
};

// The view is filled in even when the result is false. ServeVerb depends on this: it ignores the
// result for the inserts and lets their own Holds check turn a short verb into a regular error
// answer.
bool View(const unsigned char* verb, uint32_t fixed, VerbView* view) {
  view->bytes = verb;
  view->length = SmGetVerbLength(verb);
  view->fixed = fixed;
  return view->length >= fixed;
}

// A bounded text copy of a field.
void CopyField(const Field& field, char* target, size_t size) {
  size_t n = static_cast<size_t>(field.length);
  // Leaves room for the terminator. The copy below is skipped for length 0 because an empty field
  // has a null data pointer.
  if (n >= size) n = size - 1;
  if (n > 0) std::memcpy(target, field.data, n);
  target[n] = '\0';
}

// Queues the verb and flushes at once, since the peer waits for the answer. The result is 0 or -1,
// and -1 is passed up through every caller's checks to mean that the session can no longer be
// served.
int SendBytes(SessionDescriptor* session, unsigned char* verb) {
  if (SmSendVerb(session, verb) != 0 || SmFlushVerb(session) != 0) return -1;
  return 0;
}

// Vote 1 reports success and vote 2 failure, with the reason in the last byte. The whole verb is
// six bytes: length, code, a zero byte, vote and reason.
int SendEndTxn(SessionDescriptor* session, int vote, int reason) {
  unsigned char verb[6] = {0, 6, static_cast<unsigned char>(kEndTxn), 0, static_cast<unsigned char>(vote),
                           static_cast<unsigned char>(reason)};
  return SendBytes(session, verb);
}

// The answers to the preparation and query verbs carry one result byte. For the definitions query
// it sits at byte 8 of a nine-byte verb, behind a four-byte field; for the others it is byte 4 of
// a five-byte verb. The length is written last because it depends on this choice.
int SendResult(SessionDescriptor* session, uint32_t code, int result) {
  unsigned char verb[9] = {};
  uint32_t length = 5;
  verb[2] = static_cast<unsigned char>(code);
  if (code == kXIQryDefnResp) {
    SetFour(verb + 4, 11);
    verb[8] = static_cast<unsigned char>(result);
    length = 9;
  } else {
    verb[4] = static_cast<unsigned char>(result);
  }
  SetTwo(verb, length);
  return SendBytes(session, verb);
}

void SessionMsg(int number, SessionDescriptor* session) {
  outMsgf(number, static_cast<int>(session->sessNum), session->nodeName, session->address);
}

// SmAbortSession is called with the session-table mutex held. The caller still returns -1
// afterwards, which makes DoExportImportVerbs free the kept state.
void AbortSession(SessionDescriptor* session, int reason) {
  if (SmAnchor* smv = smGetAnchor()) {
    pkAcquireMutex(&smv->mutex);
    SmAbortSession(session, reason);
    pkReleaseMutex(&smv->mutex);
  }
}

// The ids an insert answer carries.
struct InsertIds {
  // The defaults are what a refused or undecodable insert answers with: all ids zero and no pool
  // name. ResolveIds fills the ids step by step, so a later failure still reports those found so
  // far.
  int32_t nodeId = 0;
  int32_t fsId = 0;
  int32_t mcId = 0;
  int32_t cgId = 0;
  uint64_t objId = 0;
  char pool[kPoolNameMax + 1] = "";
};

// The fixed part is 33 bytes and the pool name follows it. The pair at 20 describes the name with
// offset 0, as offsets count from byte 33. A pool name of 10 characters gives a verb of 43 bytes;
// the longest, 30, just fills the buffer.
int SendInsertResp(SessionDescriptor* session, const InsertIds& ids, int result) {
  unsigned char verb[33 + kPoolNameMax] = {};
  size_t poolLength = std::strlen(ids.pool);
  verb[2] = static_cast<unsigned char>(kXIInsertResp);
  SetFour(verb + 4, static_cast<uint32_t>(ids.nodeId));
  SetFour(verb + 8, static_cast<uint32_t>(ids.fsId));
  SetFour(verb + 12, static_cast<uint32_t>(ids.mcId));
  SetFour(verb + 16, static_cast<uint32_t>(ids.cgId));
  SetTwo(verb + 20, 0);
  SetTwo(verb + 22, static_cast<uint32_t>(poolLength));
  SetFour(verb + 24, static_cast<uint32_t>(ids.objId >> 32));
  SetFour(verb + 28, static_cast<uint32_t>(ids.objId));
  verb[32] = static_cast<unsigned char>(result);
  std::memcpy(verb + 33, ids.pool, poolLength);
  SetTwo(verb, static_cast<uint32_t>(33 + poolLength));
  return SendBytes(session, verb);
}

// The longer answer for a backup with group data, chosen by DoImportBackup. Two texts follow the
// 51 fixed bytes: the pool name at offset 0 and the domain name right behind it. With a pool name
// of 10 and a domain name of 8 characters, the domain starts at byte 61 and the verb is 69 bytes
// long.
int SendInsertResp2(SessionDescriptor* session, const InsertIds& ids, int result, uint64_t groupId,
                    const char* domain, uint32_t groupDataSize) {
  unsigned char verb[51 + kPoolNameMax + kDomainNameMax] = {};
  size_t poolLength = std::strlen(ids.pool);
  size_t domainLength = std::strlen(domain);
  verb[2] = static_cast<unsigned char>(kXIInsertResp2);
  SetTwo(verb + 4, 1);
  SetTwo(verb + 6, 51);
  SetFour(verb + 8, static_cast<uint32_t>(ids.nodeId));
  SetFour(verb + 12, static_cast<uint32_t>(ids.fsId));
  SetFour(verb + 16, static_cast<uint32_t>(ids.mcId));
  SetFour(verb + 20, static_cast<uint32_t>(ids.cgId));
  SetTwo(verb + 24, 0);
  SetTwo(verb + 26, static_cast<uint32_t>(poolLength));
  SetFour(verb + 28, static_cast<uint32_t>(ids.objId >> 32));
  SetFour(verb + 32, static_cast<uint32_t>(ids.objId));
  verb[36] = static_cast<unsigned char>(result);
  SetFour(verb + 37, static_cast<uint32_t>(groupId >> 32));
  SetFour(verb + 41, static_cast<uint32_t>(groupId));
  // The offset of the domain name equals the length of the pool name, because the two texts are
  // stored back to back. Changing the order of the copies below means changing both pairs.
  SetTwo(verb + 45, static_cast<uint32_t>(poolLength));
  SetTwo(verb + 47, static_cast<uint32_t>(domainLength));
  SetTwo(verb + 49, groupDataSize);
  std::memcpy(verb + 51, ids.pool, poolLength);
  std::memcpy(verb + 51 + poolLength, domain, domainLength);
  SetTwo(verb, static_cast<uint32_t>(51 + poolLength + domainLength));
  return SendBytes(session, verb);
}

// System authority of the session's administrator: 0 granted; otherwise
// message 2035 (once per session) or 530 when the check itself failed.
int CheckAuthority(SessionDescriptor* session, SmPrintedMsg** printed) {
  tmTxnDesc* transaction = nullptr;
  // Any value other than 0 and 15 would do here: if no transaction can be begun, the caller is
  // refused with message 530 for a failed check, and not with the message for missing authority.
  int rc = 14;
  if (tmBegin(&transaction) == TM_OK && transaction != nullptr) {
    rc = admHasSystemAuth(transaction, session->nodeName);
    tmAbort(transaction);
  }
  if (rc == 0) return 0;
  if (rc == 15) {
    if (HavePrintedMsg(printed, 2035, "IMPORT", session->nodeName, "") == 0)
      outMsgf(2035, "IMPORT", session->nodeName);
  } else {
    SessionMsg(530, session);
  }
  // A failed check refuses the verb just as missing authority does; only the message differs.
  return 1;
}

// The import thread at the other end of an import's in-memory connection,
// which begins the transactions its inserts name; -1 for other sessions.
int ImportThreadOf(SessionDescriptor* session) {
  const char* method = session->comm.QryMethod != nullptr ? session->comm.QryMethod(session->comm.handle) : nullptr;
  // The transport is identified by name before its handle goes to xiPeerThreadId, so the handle of
  // another transport never reaches that function.
  if (method == nullptr || std::strcmp(method, "Memory IPC") != 0) return -1;
  return xiPeerThreadId(session->comm.handle);
}

// The import transaction named by the 12-byte TSN of a verb; it must be a
// live transaction that this session began (on its own thread), or, on an
// in-process import's session, one that the import thread began.
int DecodeTxn(SessionDescriptor* session, const VerbView& view, uint32_t at, const char* failure,
              tmTxnDesc** transaction) {
  *transaction = nullptr;
  // The cap is far above the length wanted on purpose. Pair shortens a field to its cap, so a cap
  // of 12 would turn a 20-byte field into one that passes the length test.
  Field tsn;
  if (!view.Pair(at, 4096, &tsn) || tsn.length != TM_TSN_WIRE_LENGTH ||
      tmDeNormalizeTxnId(reinterpret_cast<const unsigned char*>(tsn.data), tsn.length, transaction) != TM_OK) {
    OUT_DIAG("%s", failure);
    *transaction = nullptr;
    return 1;
  }
  // An import on this server names the transactions of the import thread
  // that opened its in-memory connection.
  int owner = tmGetThreadId(*transaction);
  // Three threads may own the transaction: the session's thread, the thread running now, and the
  // importing thread at the far end of an in-memory connection. A live transaction of another
  // thread is refused exactly like an undecodable one, and the pointer is cleared so that it
  // cannot be used.
  if (owner != session->threadId && owner != pkGetThreadId() && owner != ImportThreadOf(session)) {
    OUT_DIAG("%s", failure);
    *transaction = nullptr;
    return 1;
  }
  return 0;
}

}  // namespace

// Frees what the import verbs keep between verbs (the loop's delta-base
// slot); the slot is none afterwards.
void SmFreeImportState(void** deltaBase) {
  // Calling it again is harmless, as the slot is cleared after the free.
  if (deltaBase == nullptr || *deltaBase == nullptr) return;
  PK_FREE(*deltaBase);
  *deltaBase = nullptr;
}

// Turns the names of an insert into ids and finds the destination pool. The result is 0, 1 for an
// internal error, 2 for an unknown node, file space or copy group, and 24 when not even the
// default class has a destination. With a non-null `domain`, a result of 0 hands over an open
// policy domain that the caller must close; otherwise it is closed here.
int ResolveIds(tmTxnDesc* transaction, const char* node, const char* fileSpace, const char* mgmtClass,
               const char* copyGroup, int copyType, uint32_t* domain, int32_t* nodeId, int32_t* fsId, int32_t* mcId,
               int32_t* cgId, char* pool, int poolSize, SmPrintedMsg** printed) {
  // The outputs are cleared before the first check, because the insert handlers send them back to
  // the peer even when the result is an error.
  if (domain != nullptr) *domain = 0;
  *nodeId = 0;
  *fsId = 0;
  *mcId = 0;
  *cgId = 0;
  if (pool != nullptr && poolSize > 0) pool[0] = '\0';
  if (copyType != kCopyBackup && copyType != kCopyArchive && copyType != kCopySpaceMg) {
    OUT_DIAG("Invalid copy type %d passed in import insert verb.~", copyType);
    return 1;
  }
  int rc = admGetNodeId(node, nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    OUT_DIAG("Internal Error retrieving Node Id for node %s.~", node);
    return 1;
  }
  // The file-space id is read in a short transaction of its own. It is rolled back before the
  // result is examined, so the error returns below have nothing to undo. A file space must
  // therefore be committed before objects can name it, which ImportFilespaceVerb does.
  tmTxnDesc* lookup = nullptr;
  if (tmBegin(&lookup) != TM_OK || lookup == nullptr) {
    OUT_DIAG("Error beginning IMPORT transaction for looking up filespace id.~");
    return 1;
  }
  rc = imGetFsId(lookup, *nodeId, fileSpace, static_cast<int32_t>(std::strlen(fileSpace)), fsId);
  tmAbort(lookup);
  if (rc == IM_FS_NOT_DEFINED) {
    OUT_DIAG("Filespace ID for node %d, fs %s not found\n", static_cast<int>(*nodeId), fileSpace);
    return 2;
  }
  if (rc != 0) {
    OUT_DIAG("Internal Error retrieving Filespace Id for filespace %s on node %s.~", fileSpace, node);
    return 1;
  }
  // An unknown management class is replaced by the default class without a message, while an
  // unknown copy group further down ends the insert with 2.
  rc = pmGetMcId(transaction, mgmtClass, mcId);
  if (rc == PM_NOT_FOUND) {
    *mcId = kDefaultClassId;
  } else if (rc != 0) {
    OUT_DIAG("Internal Error retrieving management class Id for management class %s.~", mgmtClass);
    return 1;
  }
  // Without a copy group the id stays 0. Space-managed files come this way, as do archive and
  // backup inserts with an empty group name.
  if (copyGroup != nullptr) {
    rc = pmGetCgId(transaction, copyGroup, cgId);
    if (rc == PM_NOT_FOUND) {
      OUT_DIAG("Copy group ID not found for copy group %s.~", copyGroup);
      return 2;
    }
    if (rc != 0) {
      OUT_DIAG("Internal Error retrieving copy group Id for copy group %s.~", copyGroup);
      return 1;
    }
  }
  // From here on the policy domain is open, so each return has to close the handle or pass it to
  // the caller.
  uint32_t handle = 0;
  if (pmOpenDomain(*nodeId, &handle) != 0) {
    OUT_DIAG("Could not open policy domain for node %s.~", node);
    return 1;
  }
  // Looks up the destination of one class and puts it into `pool`, cut to the buffer. The pool is
  // overwritten whatever the result, so the retry with the default class replaces the text of the
  // first attempt.
  auto lookUp = [&](int32_t classId) {
    char found[PM_NAME_SIZE] = "";
    int rc = copyType == kCopySpaceMg
                 ? pmGetSpaceMgDest(handle, classId, found)
                 : pmGetDestination(handle, classId, *cgId, static_cast<int16_t>(copyType), found);
    if (pool != nullptr && poolSize > 0) {
      size_t n = strnlen(found, static_cast<size_t>(poolSize) - 1);
      std::memcpy(pool, found, n);
      pool[n] = '\0';
    }
    return rc;
  };
  // A class without a destination is not yet an error: the administrator is told once for this
  // combination of names, and the object is rebound to the default class. The peer learns of the
  // change from the class id in the answer.
  if (lookUp(*mcId) != 0) {
    char domainName[kDomainNameMax + 1] = "";
    if (pmDomainNameForNode(transaction, *nodeId, domainName) != 0) {
      OUT_DIAG("Could not obtain Domain name for Node %s.~", node);
      pmCloseDomain(handle);
      return 1;
    }
    const char* group = copyGroup != nullptr ? copyGroup : "";
    if (copyType == kCopySpaceMg) {
      if (HavePrintedMsg(printed, 597, mgmtClass, domainName, "") == 0) outMsgf(597, mgmtClass, domainName);
    } else {
      int number = copyType == kCopyBackup ? 651 : 650;
      if (HavePrintedMsg(printed, number, group, mgmtClass, domainName) == 0)
        outMsgf(number, group, mgmtClass, domainName);
    }
    *mcId = kDefaultClassId;
    // The second failure is final. The pool is emptied so that the answer names no destination,
    // and 24 marks the object as skipped: ServeVerb goes on with the next objects after it.
    if (lookUp(*mcId) != 0) {
      int number = copyType == kCopySpaceMg ? 598 : copyType == kCopyBackup ? 653 : 652;
      outMsgf(number, domainName, "DEFAULT");
      if (pool != nullptr && poolSize > 0) pool[0] = '\0';
      pmCloseDomain(handle);
      return 24;
    }
  }
  if (domain != nullptr)
    *domain = handle;
  else
    pmCloseDomain(handle);
  return 0;
}

namespace {

// The names of an insert verb.
struct InsertNames {
  // Terminated copies of the names, needed because the policy and node lookups take C strings
  // while the fields of the verb have no terminator.
  char node[kNodeNameMax + 1] = "";
  char fileSpace[kFsNameMax + 1] = "";
  char mgmtClass[kClassNameMax + 1] = "";
  char copyGroup[kClassNameMax + 1] = "";
};

// A position of 0 for the class or copy group means that the verb has no such pair; no real pair
// can be there, since the verb's header is. All pairs are checked before the first copy, so on
// failure `names` is left untouched.
bool ReadNames(const VerbView& view, uint32_t nodeAt, uint32_t fsAt, uint32_t mcAt, uint32_t cgAt,
               InsertNames* names) {
  Field node, fs, mc, cg;
  if (!view.Pair(nodeAt, kNodeNameMax, &node) || !view.Pair(fsAt, kFsNameMax, &fs)) return false;
  if (mcAt != 0 && !view.Pair(mcAt, kClassNameMax, &mc)) return false;
  if (cgAt != 0 && !view.Pair(cgAt, kClassNameMax, &cg)) return false;
  CopyField(node, names->node, sizeof(names->node));
  CopyField(fs, names->fileSpace, sizeof(names->fileSpace));
  CopyField(mc, names->mgmtClass, sizeof(names->mgmtClass));
  CopyField(cg, names->copyGroup, sizeof(names->copyGroup));
  return true;
}

// A date of the verb, when it is one.
bool ReadDate(const VerbView& view, uint32_t at, PackedDate* date) {
  *date = PackedDate{};
  // A date takes seven bytes. When the verb is too short the date stays zeroed and the caller
  // treats the verb as undecodable.
  if (!view.Holds(at + 7)) return false;
  SmConvertFromNetDate(view.bytes + at, date);
  return true;
}

// The object an archive or backup insert queues: its ids, type and names,
// the first `textCount` texts, the two values stored at `values` and the
// insert date. The rest is left for the caller.
ImImportObject ImportObject(const InsertIds& ids, int objType, const Field& hl, const Field& ll, const Field* texts,
                            int textCount, const unsigned char* values, const PackedDate* insertDate) {
  // The object borrows its data: names and texts point into the verb, and the insert date is the
  // caller's variable. It has to be queued while both still exist. Texts beyond `textCount` stay
  // null through the initialisation.
  ImImportObject object{};
  object.nodeId = ids.nodeId;
  object.fsId = ids.fsId;
  object.mcId = ids.mcId;
  object.cgId = ids.cgId;
  object.objId = ids.objId;
  object.objType = objType;
  object.hlName = hl.data;
  object.hlLength = hl.length;
  object.llName = ll.data;
  object.llLength = ll.length;
  for (int i = 0; i < textCount; ++i) {
    object.texts[i] = texts[i].data;
    object.textLengths[i] = texts[i].length;
  }
  object.values[0] = GetFour(values);
  object.values[1] = GetFour(values + 4);
  object.insertDate = insertDate;
  return object;
}

// Translates the inventory's result into the codes the peer gets. The numbers overlap with
// different meanings: 15 becomes 16 (log space) and 16 becomes 17 (database space), so a raw
// result must not be sent.
int MapAssignObjId(int rc) {
  switch (rc) {
    case 0: return 0;
    case 15: OUT_DIAG("Out of Server Log Space.~"); return 16;
    case 16: OUT_DIAG("Out of Server DB Space.~"); return 17;
    case 21: outMsgf(2188); return 1;
    default: OUT_DIAG("Internal Error in assigning objId.~"); return 1;
  }
}

// Steps shared by the object inserts up to the new object id: the import
// transaction, the update queue, the lookup transaction (begun into
// `*lookup`) and the names. The result code, 0 to go on.
int BeginInsert(SessionDescriptor* session, const VerbView& view, uint32_t txnAt, const char* decodeFailure,
                ImportState* state, void** queue, tmTxnDesc** lookup) {
  tmTxnDesc* transaction = nullptr;
  if (DecodeTxn(session, view, txnAt, decodeFailure, &transaction) != 0) return 1;
  // Noted before anything else can fail, so that EndImportTxn can find the transaction by its
  // number even if the rest of this insert goes wrong.
  state->haveTxn = 1;
  state->importTsn = tmGetTsn(transaction);
  // The first archive or backup insert of a transaction creates the queue, and later ones add to
  // it until EndTxn destroys it. Space-managed files pass a null `queue` because their rows are
  // written immediately.
  if (queue != nullptr && *queue == nullptr) {
    PackedDate now{};
    LocalDate(&now);
    *queue = imCreateUpdateQueue(session->nodeId, session->nodeName, transaction, &now, session);
    if (*queue == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "import update queue", 0);
      return 1;
    }
  }
  // A transaction apart from the import's own serves the lookups. The handlers roll it back
  // whenever `*lookup` is not null, which is why a failed begin resets the pointer.
  if (tmBegin(lookup) != TM_OK || *lookup == nullptr) {
    OUT_DIAG("Error beginning transaction for import processing.~");
    *lookup = nullptr;
    return 1;
  }
  return 0;
}

// What ServeVerb gets to record as the transaction's error. Under duplicate checking it is 0, so
// one failed object does not stop those after it; the object's own result has been put in the
// insert answer in the archive and backup paths. Without duplicate checking a result such as 18 is
// kept and ends the import transaction as failed.
int Finish(const ImportState* state, int result) { return state->duplicateCheck ? 0 : result; }

int DoImportArchive(SessionDescriptor* session, const VerbView& view, ImportState* state, void** queue,
                    SmPrintedMsg** printed) {
  InsertIds ids;
  InsertNames names;
  Field hl, ll, texts[3];
  PackedDate insertDate{};
  // The fixed part adds up to 75 bytes: the type at 12, the pairs from 4 to 40, two values at 41,
  // the insert date from 63 to 69, the transaction pair at 70 and the flag byte at 74. A verb that
  // fails here is still answered, with zero ids and result 1, because the peer waits for it.
  if (!view.Holds(75) || !ReadNames(view, 4, 8, 25, 21, &names) || !view.Pair(13, kTextMax, &hl) ||
      !view.Pair(17, kTextMax, &ll) || !view.Pair(29, kTextMax, &texts[0]) || !view.Pair(33, kTextMax, &texts[1]) ||
      !view.Pair(37, kTextMax, &texts[2]) || !ReadDate(view, 63, &insertDate)) {
    OUT_DIAG("Cannot decode transaction ID sent from the client for use in importing archive data.~");
    return SendInsertResp(session, ids, 1) != 0 ? -1 : 1;
  }
  tmTxnDesc* lookup = nullptr;
  int result = BeginInsert(session, view, 70,
                           "Cannot decode transaction ID sent from the client for use in importing archive data.~",
                           state, queue, &lookup);
  if (result == 0) {
    result = ResolveIds(lookup, names.node, names.fileSpace, names.mgmtClass,
                        names.copyGroup[0] != '\0' ? names.copyGroup : nullptr, kCopyArchive, nullptr, &ids.nodeId,
                        &ids.fsId, &ids.mcId, &ids.cgId, ids.pool, sizeof(ids.pool), printed);
  }
  // The object id is drawn only after the names have been resolved, so that an object refused for
  // its names uses up none.
  if (result == 0) result = MapAssignObjId(imAssignObjId(&ids.objId));
  if (result == 0) {
    ImImportObject object =
        ImportObject(ids, view.bytes[12], hl, ll, texts, 3, view.bytes + 41, &insertDate);
    object.flagByte = view.bytes[74];
    object.destination = ids.pool;
    int duplicate = 0;
    // A duplicate is answered with 32 and not queued. `lookup` serves for the comparison, so it
    // must stay open until this point.
    if (state->duplicateCheck && imIsDuplicateArchive(lookup, &object, &duplicate) == 0 && duplicate) {
      result = 32;
    } else {
      // Nothing is written to the inventory yet. The queued row is applied by EndImportTxn, or
      // dropped there if the transaction fails.
      int rc = imQueueImportArchive(*queue, &object);
      if (rc != 0) result = rc == IM_NO_MEMORY ? 18 : 1;
    }
  }
  // Rolled back before the answer goes out, so the lookup transaction is not held while the peer
  // is being sent to.
  if (lookup != nullptr) tmAbort(lookup);
  if (SendInsertResp(session, ids, result) != 0) return -1;
  return Finish(state, result);
}

int DoImportBackup(SessionDescriptor* session, const VerbView& view, ImportState* state, void** queue,
                   SmPrintedMsg** printed) {
  InsertIds ids;
  InsertNames names;
  Field hl, ll, texts[2];
  PackedDate insertDate{}, deactivateDate{};
  const char* decodeFailure =
      "Cannot decode transaction ID sent from the client for use in importing backup data.~";
  // The date fields meet without a gap: the insert date covers bytes 59 to 65, the deactivation
  // date 66 to 72, and the transaction pair starts at 73. The group fields read below end before
  // byte 91, so this one length check covers them too.
  if (!view.Holds(91) || !ReadNames(view, 4, 8, 25, 21, &names) || !view.Pair(13, kTextMax, &hl) ||
      !view.Pair(17, kTextMax, &ll) || !view.Pair(29, kTextMax, &texts[0]) || !view.Pair(33, kTextMax, &texts[1]) ||
      !ReadDate(view, 59, &insertDate) || !ReadDate(view, 66, &deactivateDate)) {
    OUT_DIAG("%s", decodeFailure);
    return SendInsertResp(session, ids, 1) != 0 ? -1 : 1;
  }
  // Seven bytes of 255 in place of the deactivation date mark the active version. One differing
  // byte makes the version inactive and the field a real date.
  bool active = true;
  for (int i = 0; i < 7; ++i)
    if (view.bytes[66 + i] != 255) active = false;
  uint8_t objType = view.bytes[12];
  uint8_t groupType = view.bytes[77];
  uint64_t memberId = view.Eight(45);
  uint64_t groupId = view.Eight(78);
  // The length the stored object header is estimated at (two bytes).
  uint32_t groupDataSize = GetTwo(view.bytes + 53);
  char domainName[kDomainNameMax + 1] = "";

  tmTxnDesc* lookup = nullptr;
  int result = BeginInsert(session, view, 73, decodeFailure, state, queue, &lookup);
  // The group map is opened by the first backup insert and stays on the session, so that a group
  // leader and its members can be matched although they arrive in separate verbs.
  if (result == 0 && session->importCtx == nullptr) {
    void* map = nullptr;
    int rc = imOpenImport(&map);
    if (rc != 0) {
      result = rc == 14 ? 18 : 1;
    } else {
      session->importCtx = map;
      state->groupMapOpen = 1;
    }
  }
  if (result == 0) {
    result = ResolveIds(lookup, names.node, names.fileSpace, names.mgmtClass,
                        names.copyGroup[0] != '\0' ? names.copyGroup : nullptr, kCopyBackup, nullptr, &ids.nodeId,
                        &ids.fsId, &ids.mcId, &ids.cgId, ids.pool, sizeof(ids.pool), printed);
  }
  if (result == 0 && pmDomainNameForNode(lookup, ids.nodeId, domainName) != 0) {
    OUT_DIAG("Could not obtain Domain name for Node %s.~", names.node);
    result = 1;
  }
  if (result == 0) result = MapAssignObjId(imAssignObjId(&ids.objId));
  uint64_t newGroupId = 0;
  // A member that came before its leader waits for it in the session's
  // unresolved rows; a leader that finds such members resolves them.
  int awaitLeader = 0, resolveMembers = 0;
  uint64_t exportGroupId = 0;
  const char* importKey = nullptr;
  int32_t importKeyLength = 0;
  // Objects of type 10 lead a group of their own; others take part only if their group type is not
  // 0. The remaining objects skip the map and are queued with group id 0.
  if (result == 0 && (objType == 10 || groupType != 0)) {
    // Ids from the exporting server tell leader and member apart. With group type 2, an object
    // with member id 500 and group id 500 is the leader, while member id 501 with group id 500 is
    // one of its members. An object of type 10 is known to the map under its own id.
    bool leader = objType == 10 || (groupType == 2 && memberId == groupId);
    exportGroupId = objType == 10 ? memberId : groupId;
    // A leader brings its new object id as the group's id on this server. A member starts with 0
    // and gets the id from the map, if its leader has already been seen.
    newGroupId = leader ? ids.objId : 0;
    int type = groupType, pending = 0, complete = 0, membersFirst = 0;
    int rc = imGetImportGroupInfo(session->importCtx, exportGroupId, leader ? exportGroupId : memberId,
                                  GetFour(view.bytes + 86), objType == 10 ? 1 : groupType, &newGroupId, &type,
                                  &pending, &complete, &membersFirst);
    if (rc == 16) {
      result = 17;
    } else if (rc != 0) {
      OUT_DIAG("Error %d getting group information.~", rc);
      result = 1;
    }
    // For a leader the group id is its own new object id, whatever the map call has put into the
    // variable.
    if (leader) newGroupId = ids.objId;
    if (result == 0) {
      // The two flags exclude each other: a member waits when its leader is still to come, and a
      // leader collects members that came first. The import key is fetched just for these two
      // cases, as it identifies the waiting rows.
      awaitLeader = !leader && pending;
      resolveMembers = leader && membersFirst;
      if (awaitLeader || resolveMembers) imImportKey(session->importCtx, &importKey, &importKeyLength);
    }
    // The first group type 1 object of a different node starts a new delta record. The name is
    // copied because the verb is gone by the time EndImportTxn passes it to NdSetDeltaStored.
    // Further objects of the same node change nothing.
    if (result == 0 && groupType == 1 && ids.nodeId != state->deltaNodeId) {
      state->deltaNodeId = ids.nodeId;
      std::snprintf(state->deltaNodeName, sizeof(state->deltaNodeName), "%s", names.node);
      state->deltaStored = 0;
      state->deltaPending = 1;
    }
  }
  if (result == 0) {
    // An object of type 10 is stored as type 2; its role as a group leader is carried by the group
    // fields instead.
    ImImportObject object =
        ImportObject(ids, objType == 10 ? 2 : objType, hl, ll, texts, 2, view.bytes + 37, &insertDate);
    object.deactivateDate = active ? nullptr : &deactivateDate;
    object.groupMemberId = memberId;
    object.groupId = newGroupId;
    object.groupDataSize = groupDataSize;
    object.groupType = groupType;
    object.destination = ids.pool;
    object.importKey = importKey;
    object.importKeyLength = importKeyLength;
    object.exportGroupId = exportGroupId;
    object.awaitLeader = awaitLeader;
    object.resolveMembers = resolveMembers;
    // Group data and domain name together, rounded up to a multiple of four: 130 bytes of data and
    // an 8-character domain make 138, and (138 + 3) & ~3 is 140. The same sum is formed again
    // below for the answer.
    if (groupDataSize != 0)
      object.hdrSize = static_cast<uint16_t>((groupDataSize + std::strlen(domainName) + 3) & ~3u);
    int duplicate = 0;
    int existingActive = 0;
    uint64_t existingId = 0;
    if (state->duplicateCheck &&
        imIsDuplicateBackup(lookup, &object, &duplicate, &existingActive, &existingId) == 0 && duplicate) {
      result = 32;
      // An inactive version whose insert date is that of the active version
      // here: that version alone is made inactive.
      if (existingActive && !active) {
        // The result stays 32 when this is queued, so the peer still learns that the object itself
        // was not stored. The change takes effect with the queue at EndTxn.
        int rc = imQueueImportBackDeactivate(*queue, &object);
        if (rc != 0) result = rc == IM_NO_MEMORY ? 18 : 1;
      }
    } else {
      int rc = imQueueImportBackup(*queue, &object);
      if (rc != 0) result = rc == IM_NO_MEMORY ? 18 : 1;
    }
  }
  if (lookup != nullptr) tmAbort(lookup);
  // Zero group data must give size 0, without counting the domain name, because the size also
  // selects the answer: 0 sends the short form and anything else the long one with group id and
  // domain.
  uint32_t size = groupDataSize == 0 ? 0 : groupDataSize + static_cast<uint32_t>(std::strlen(domainName));
  size = (size + 3) & ~3u;
  int sent = size != 0 ? SendInsertResp2(session, ids, result, newGroupId, domainName, size)
                       : SendInsertResp(session, ids, result);
  if (sent != 0) return -1;
  return Finish(state, result);
}

// Unlike archive and backup, the object does not pass through the update queue: imImportSpaceMg is
// called in the import transaction straight away, so the fate of its rows is that of the
// transaction.
int DoImportSpaceMg(SessionDescriptor* session, const VerbView& view, ImportState* state,
                    SmPrintedMsg** printed) {
  InsertIds ids;
  InsertNames names;
  Field texts[3];
  PackedDate date{};
  const char* decodeFailure =
      "Cannot Decode transaction ID sent from the client for use in importing space manage data.~";
  if (!view.Holds(61) || !ReadNames(view, 4, 8, 16, 0, &names) || !view.Pair(12, kTextMax, &texts[0]) ||
      !view.Pair(20, kTextMax, &texts[1]) || !view.Pair(53, kTextMax, &texts[2]) || !ReadDate(view, 46, &date)) {
    OUT_DIAG("%s", decodeFailure);
    return SendInsertResp(session, ids, 1) != 0 ? -1 : 1;
  }
  tmTxnDesc* lookup = nullptr;
  int result = BeginInsert(session, view, 57, decodeFailure, state, nullptr, &lookup);
  if (result == 0)
    result = ResolveIds(lookup, names.node, names.fileSpace, names.mgmtClass, nullptr, kCopySpaceMg, nullptr,
                        &ids.nodeId, &ids.fsId, &ids.mcId, &ids.cgId, ids.pool, sizeof(ids.pool), printed);
  if (result == 0) result = MapAssignObjId(imAssignObjId(&ids.objId));
  // The rows go into the import's own transaction (the look-up one is
  // aborted after the verb); the class's destination is checked in the
  // node's policy domain.
  tmTxnDesc* importTxn = nullptr;
  uint32_t domain = 0;
  // BeginInsert keeps only the number of the transaction, so the verb is decoded a second time to
  // get the pointer that the insert needs.
  if (result == 0 && DecodeTxn(session, view, 57, decodeFailure, &importTxn) != 0) result = 1;
  if (result == 0 && pmOpenDomain(ids.nodeId, &domain) != 0) {
    domain = 0;
    result = 1;
    SessionMsg(530, session);
  }
  if (result == 0) {
    ImSpaceMgInsert object{};
    object.transaction = importTxn;
    object.nodeId = ids.nodeId;
    object.fsId = ids.fsId;
    object.extId = texts[0].data;
    object.extIdLength = texts[0].length;
    object.objId = ids.objId;
    object.domain = domain;
    object.size = (static_cast<uint64_t>(GetFour(view.bytes + 24)) << 32) | GetFour(view.bytes + 28);
    object.objInfo = texts[1].data;
    object.objInfoLength = texts[1].length;
    object.fileName = texts[2].data;
    object.fileNameLength = texts[2].length;
    object.mcId = ids.mcId;
    object.insDate = date;
    int rc = imImportSpaceMg(&object);
    // Closed before the result is examined, so no case of the switch has to do it.
    pmCloseDomain(domain);
    switch (rc) {
      case 0: result = 0; break;
      case IM_NO_DESTINATION: result = 24; SessionMsg(501, session); break;
      case IM_FS_NOT_DEFINED: result = 20; SessionMsg(531, session); break;
      case IM_LOG_FULL: result = 16; SessionMsg(526, session); break;
      case IM_DB_FULL: result = 17; SessionMsg(527, session); break;
      case IM_DUPLICATE:
        result = 32;
        OUT_DIAG("Duplicate object encountered importing space managed object %u %u.~",
                 static_cast<unsigned>(ids.objId >> 32), static_cast<unsigned>(ids.objId));
        break;
      default: result = 1; SessionMsg(530, session); break;
    }
  }
  if (lookup != nullptr) tmAbort(lookup);
  // Only the node, file-space and class ids go back, with a result of 0. The outcome of the insert
  // travels as the return value, through Finish, to ServeVerb, which records it for EndTxn.
  InsertIds answer;
  answer.nodeId = ids.nodeId;
  answer.fsId = ids.fsId;
  answer.mcId = ids.mcId;
  if (SendInsertResp(session, answer, 0) != 0) return -1;
  return Finish(state, result);
}

// The peer gets no answer to this verb, on success or failure. The result reaches it as the reason
// in the next EndTxn, which is why each error is returned and none is sent.
int DoImportAuthorization(SessionDescriptor* session, const VerbView& view, ImportState* state) {
  const char* decodeFailure =
      "Cannot Decode transaction ID sent from the client for use in importing authorizations.~";
  Field node, fs, texts[5];
  // Positions of the pairs in the order used below: owner, high-level name, low-level name, node
  // pattern, user pattern. The type byte at 12 lies between the first two, hence the step of five.
  const uint32_t textAt[5] = {8, 13, 17, 25, 29};
  if (!view.Holds(37) || !view.Pair(4, kNodeNameMax, &node) || !view.Pair(21, kFsNameMax, &fs)) {
    OUT_DIAG("%s", decodeFailure);
    return 1;
  }
  for (int i = 0; i < 5; ++i)
    if (!view.Pair(textAt[i], kTextMax, &texts[i])) {
      OUT_DIAG("%s", decodeFailure);
      return 1;
    }
  tmTxnDesc* transaction = nullptr;
  if (DecodeTxn(session, view, 33, decodeFailure, &transaction) != 0) return 1;
  state->haveTxn = 1;
  state->importTsn = tmGetTsn(transaction);
  char nodeName[kNodeNameMax + 1];
  char fsName[kFsNameMax + 1];
  CopyField(node, nodeName, sizeof(nodeName));
  CopyField(fs, fsName, sizeof(fsName));
  int32_t nodeId = 0;
  int rc = admGetNodeId(nodeName, &nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    OUT_DIAG("Internal Error retrieving Node Id for node %s.~", nodeName);
    return 1;
  }
  int32_t fsId = 0;
  // The lookup and the rule definition both run in the import transaction, so the rule is kept or
  // dropped together with it.
  rc = imGetFsId(transaction, nodeId, fsName, fs.length, &fsId);
  if (rc == IM_FS_NOT_DEFINED) return 2;
  if (rc != 0) {
    OUT_DIAG("Internal Error retrieving Filespace Id for filespace %s on node %s.~", fsName, nodeName);
    return 1;
  }
  uint8_t typeByte = view.bytes[12];
  // Type byte 10 gives 2, 11 gives 1, and any other value gives 0.
  int type = typeByte == 10 ? 2 : typeByte == 11 ? 1 : 0;
  // The texts: owner, high- and low-level name patterns, node and user
  // patterns.
  ImAuthRuleDef rule{nodeId, fsId, texts[1].data, texts[1].length, texts[2].data, texts[2].length, 0};
  switch (imDefineAuth(transaction, &rule, texts[0].data, texts[0].length, type, texts[3].data, texts[3].length,
                       texts[4].data, texts[4].length)) {
    case 0: return 0;
    // A rule that exists already (a file space merged into its own
    // earlier import) stays as it is.
    case 12: TRACE(TR_XI, "IMPORT: Authorization Rule already exists.\n"); return 0;
    case 15: SessionMsg(526, session); return 16;
    case 16: SessionMsg(527, session); return 17;
    default: SessionMsg(530, session); return 1;
  }
}

// Maps the result of adding or updating a file space to the reason sent in EndTxn. Code 6 becomes
// 19 without a message; the text in `failure` is used for unexpected codes.
int MapFsResult(SessionDescriptor* session, int rc, const char* failure) {
  switch (rc) {
    case 0: return 0;
    case 6: return 19;
    case 7: SessionMsg(531, session); return 20;
    case 15: SessionMsg(526, session); return 16;
    case 16: SessionMsg(527, session); return 17;
    default:
      OUT_DIAG("%s", failure);
      SessionMsg(530, session);
      return 1;
  }
}

}  // namespace

// Adds the file space or updates the one of the same name. It works in the caller's transaction
// and neither commits nor rolls back: ImportFilespaceVerb does so according to the result. The
// offsets of the four texts count from byte 57.
int DoImportFilespace(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  VerbView view;
  Field node, name, type, info;
  if (!View(verb, 57, &view) || !view.Pair(5, kNodeNameMax, &node) || !view.Pair(9, kFsNameMax, &name) ||
      !view.Pair(13, 64, &type) || !view.Pair(17, 255, &info) || !view.Holds(41)) {
    SessionMsg(530, session);
    return 1;
  }
  char nodeName[kNodeNameMax + 1];
  char fsName[kFsNameMax + 1];
  char fsType[64 + 1];
  CopyField(node, nodeName, sizeof(nodeName));
  CopyField(name, fsName, sizeof(fsName));
  CopyField(type, fsType, sizeof(fsType));
  uint8_t delimiter = verb[21];
  uint16_t value = GetTwo(verb + 22);
  uint64_t occupancy = view.Eight(24);
  uint64_t capacity = view.Eight(32);
  uint8_t flagByte = verb[40];

  int32_t nodeId = 0;
  if (admGetNodeId(nodeName, &nodeId) != 0) {
    OUT_DIAG("Unable to resolve node %s to an existing id in session %d.~", nodeName,
             static_cast<int>(session->sessNum));
    SessionMsg(530, session);
    return 2;
  }
  int32_t convState = 0;
  int rc = admGetNodeConvState(nodeName, &convState);
  if (rc == ADM_NODE_NOT_REGISTERED) {
    OUT_DIAG("Node %s not Defined during Import.~", nodeName);
    return 2;
  }
  if (rc != 0) {
    OUT_DIAG("Internal error in obtaining the node conversion state for node %s during Import - ORVA client "
             "assumed.~",
             nodeName);
    SessionMsg(530, session);
    // The import goes on as for an unconverted node when the state cannot be read; only an
    // unregistered node ends it with 2.
    convState = 0;
  }
  void* query = nullptr;
  if (imOpenFsQuery(transaction, nodeId, fsName, name.length, &query) != 0) {
    OUT_DIAG("Cannot open a filespace query during Import.~");
    return 1;
  }
  ImFsInfo found{};
  bool exists = false;
  ImFsInfo next{};
  while (imGetNextFs(query, &next) == 0) {
    // The name serves as the query's search argument, and DoFSQry uses the same call with a
    // pattern. Each row is therefore compared by length and bytes before it counts as the same
    // file space.
    if (next.nameLength == name.length && std::memcmp(next.name, fsName, static_cast<size_t>(name.length)) == 0) {
      found = next;
      exists = true;
      break;
    }
  }
  imCloseFsQuery(query);
  const unsigned char* infoBytes = reinterpret_cast<const unsigned char*>(info.data);
  if (!exists) {
    // A node in conversion state 1 gets the id first and then the file space under that id. For
    // other nodes imAddFs is given no id, but needs to know whether the node is a server.
    if (convState == 1) {
      int32_t fsId = 0;
      rc = imGenerateNextFsIdZelt(transaction, nodeId, &fsId);
      if (rc == 0)
        rc = imAddFsZelt(transaction, nodeId, fsName, name.length, fsType, type.length, infoBytes, info.length, fsId);
      return MapFsResult(session, rc, "Internal error while Importing ZELT filespaces.~");
    }
    int server = 0;
    if (admNodeIsServer(transaction, nodeId, &server) != 0) {
      TRACE(TR_SESSION, "DoImportFilespace: Error determining server status for %d.\n", static_cast<int>(nodeId));
      return 1;
    }
    rc = imAddFs(transaction, nodeId, fsName, name.length, fsType, type.length, infoBytes, info.length, delimiter,
                 value, capacity, occupancy, server, flagByte);
    return MapFsResult(session, rc, "Internal error while Importing (ADD) filespaces.~");
  }
  rc = 0;
  // Lengths are compared first, so the byte comparison runs only over equal lengths. For an empty
  // field the stored bytes are compared with themselves over length 0, which avoids a null
  // pointer. The information is rewritten only if it differs; the three updates after it run
  // regardless, up to the first failure.
  if (found.clientInfoLength != info.length ||
      std::memcmp(found.clientInfo, infoBytes != nullptr ? infoBytes : found.clientInfo,
                  static_cast<size_t>(info.length)) != 0)
    rc = imUpdateFsInfo(transaction, nodeId, found.fsId, infoBytes, info.length);
  if (rc == 0) rc = imUpdateFsDirDelimiter(transaction, nodeId, found.fsId, delimiter);
  if (rc == 0) rc = imUpdateFsCapacity(transaction, nodeId, found.fsId, capacity);
  if (rc == 0) rc = imUpdateFsOccupancy(transaction, nodeId, found.fsId, occupancy);
  return MapFsResult(session, rc, "Internal error while Importing (UPD) filespaces.~");
}

// Sends one answer for each file space that matches and returns 0 if there was at least one, 2 if
// there was none, or -1 if sending failed. ServeVerb closes the list with an EndTxn carrying that
// result.
int DoFSQry(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  VerbView view;
  Field node, pattern;
  if (!View(verb, 12, &view) || !view.Pair(4, kNodeNameMax, &node) || !view.Pair(8, kFsNameMax, &pattern)) {
    SessionMsg(530, session);
    return 1;
  }
  char nodeName[kNodeNameMax + 1];
  CopyField(node, nodeName, sizeof(nodeName));
  char patternText[kFsNameMax + 1];
  CopyField(pattern, patternText, sizeof(patternText));
  int32_t nodeId = 0;
  int rc = admGetNodeId(nodeName, &nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    SessionMsg(530, session);
    return 1;
  }
  void* query = nullptr;
  if (imOpenFsQuery(transaction, nodeId, patternText, pattern.length, &query) != 0) return 2;
  int sent = 0;
  ImFsInfo fs{};
  // FSQryRespEnhanced: id, then offset and length pairs of name, type and
  // client information, the delimiter, capacity and occupancy (high word
  // first), and the texts from byte 34.
  unsigned char answer[34 + kFsNameMax + 64 + 255];
  while (imGetNextFs(query, &fs) == 0) {
    // The lengths are limited to the parts of `answer` reserved for them, 1024, 64 and 255 bytes,
    // so that the longest texts together fill the buffer exactly.
    int32_t nameLength = fs.nameLength < 0 ? 0 : fs.nameLength > kFsNameMax ? kFsNameMax : fs.nameLength;
    int32_t typeLength = static_cast<int32_t>(strnlen(fs.type, 64));
    int32_t infoLength = fs.clientInfoLength < 0 ? 0 : fs.clientInfoLength > 255 ? 255 : fs.clientInfoLength;
    // Only the fixed part is cleared between rows. Leftover text from a longer row is never sent,
    // as the length of the verb ends with the current texts.
    std::memset(answer, 0, 34);
    answer[2] = static_cast<unsigned char>(kFSQryRespEnhanced);
    SetFour(answer + 4, static_cast<uint32_t>(fs.fsId));
    SetTwo(answer + 8, 0);
    // The offsets build on one another. A name of 5, a type of 4 and information of 10 bytes give
    // offsets 0, 5 and 9 and a verb of 53 bytes.
    SetTwo(answer + 10, static_cast<uint32_t>(nameLength));
    SetTwo(answer + 12, static_cast<uint32_t>(nameLength));
    SetTwo(answer + 14, static_cast<uint32_t>(typeLength));
    SetTwo(answer + 16, static_cast<uint32_t>(nameLength + typeLength));
    SetTwo(answer + 18, static_cast<uint32_t>(infoLength));
    answer[20] = fs.delimiter;
    SetFour(answer + 21, static_cast<uint32_t>(fs.capacity >> 32));
    SetFour(answer + 25, static_cast<uint32_t>(fs.capacity));
    SetFour(answer + 29, static_cast<uint32_t>(fs.occupancy >> 32));
    answer[33] = 0;
    std::memcpy(answer + 34, fs.name, static_cast<size_t>(nameLength));
    std::memcpy(answer + 34 + nameLength, fs.type, static_cast<size_t>(typeLength));
    std::memcpy(answer + 34 + nameLength + typeLength, fs.clientInfo, static_cast<size_t>(infoLength));
    SetTwo(answer, static_cast<uint32_t>(34 + nameLength + typeLength + infoLength));
    if (SendBytes(session, answer) != 0) {
      imCloseFsQuery(query);
      return -1;
    }
    ++sent;
  }
  imCloseFsQuery(query);
  return sent > 0 ? 0 : 2;
}

// Tests whether the space-managed file can be retrieved for the session's node; the record itself
// is dropped. Codes 0 and 13 both count as found and 8 as not found. Code 23 is reported as 27
// unless the session has node id 0, for which it counts as found.
int DoMigrQryItem(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  VerbView view;
  Field name;
  if (!View(verb, 25, &view) || !view.Pair(4, kFsNameMax, &name)) return 1;
  SpaceMgRecord record;
  switch (imRetrieveSpaceMg(transaction, name.data, name.length, session->nodeId, &record)) {
    case 0:
    case 13: return 0;
    case 8: return 2;
    case 23: return session->nodeId != 0 ? 27 : 0;
    default: return 1;
  }
}

namespace {

// Maps the result of applying the queue to the reason in EndTxn. As in the other mapping functions
// the numbers overlap, for example 15 becomes 16 and 16 becomes 17, so inventory codes and verb
// reasons must not be mixed.
int MapUpdateInventory(SessionDescriptor* session, int rc) {
  switch (rc) {
    case 0: return 0;
    case 2: SessionMsg(501, session); return 24;
    case 7: SessionMsg(531, session); return 20;
    case 8: return 2;
    case 9: return 31;
    case 11: return 4;
    case 15: SessionMsg(526, session); return 16;
    case 16: SessionMsg(527, session); return 17;
    case 22: OUT_DIAG("Duplicate object encountered during import or rename.\n"); return 32;
    case 27:
      OUT_DIAG("Insert of delta object failed, base file with matching recognition token not found on server.\n");
      return 44;
    case 28: return 45;
    default: SessionMsg(530, session); return 1;
  }
}

// Whether an object of the transaction was passed over while the others
// stand: an object skipped (24), or a duplicate (32) under duplicate
// checking. The importer then keeps the transaction's other objects, so
// their queued rows are applied as well; any other failure discards the
// whole queue, and the importer rolls its bitfiles back.
bool OthersStand(const ImportState* state, int32_t importError) {
  return importError == 24 || (importError == 32 && state != nullptr && state->duplicateCheck);
}

// Applies or drops what the inserts of one transaction have queued, answers with a vote and clears
// the error for the next transaction. It does not end the transaction itself: it finds it by
// number and leaves it to the thread that began it.
int EndImportTxn(SessionDescriptor* session, int32_t* importError, const unsigned char* verb, void** deltaBase,
                 void** updateQueue) {
  ImportState* state = State(deltaBase, false);
  // Byte 4 is the peer's vote, and 2 means abort. Reason 3 is recorded unless an earlier error is
  // there already; either one keeps the queue from being applied below.
  bool peerAborts = SmGetVerbLength(verb) >= 5 && verb[4] == 2;
  if (peerAborts && *importError == 0) *importError = 3;
  bool recorded = false;
  // An error that leaves the other objects standing is set aside, so that the steps below run as
  // if there were none. It is put back before the vote: after a skipped object the rows are
  // applied, yet the answer is vote 2 with reason 24.
  int32_t passedOver = !peerAborts && OthersStand(state, *importError) ? *importError : 0;
  if (passedOver != 0) *importError = 0;
  if (*importError == 0 && state != nullptr) {
    tmTxnDesc* transaction = nullptr;
    if (state->haveTxn) {
      // A transaction that has ended since the inserts cannot take the rows any more, so it turns
      // the EndTxn into a failure with reason 1.
      transaction = tmGetTransId(state->importTsn.node, state->importTsn.high, state->importTsn.low);
      if (transaction == nullptr) *importError = 1;
    }
    // Done before the queue is applied and in the same transaction. `recorded` remembers it,
    // because the flags may change only when the inventory update succeeds as well.
    if (*importError == 0 && state->deltaPending && !state->deltaStored) {
      int rc = NdSetDeltaStored(session, transaction, state->deltaNodeName);
      if (rc != 0)
        *importError = rc;
      else
        recorded = true;
    }
    // Without an insert in this transaction there is no number to look up and nothing to apply,
    // and the EndTxn succeeds.
    if (*importError == 0 && transaction != nullptr) {
      *importError = MapUpdateInventory(session, imUpdateInventory(updateQueue != nullptr ? *updateQueue : nullptr,
                                                                   session, transaction));
      // Rows that could not be applied are no skipped object: the importer
      // must not keep its bitfiles.
      if (*importError != 0 && OthersStand(state, *importError)) *importError = 1;
    }
  }
  // The queue goes on every path, applied or not, so that the next transaction's first insert
  // creates a new one bound to that transaction.
  imDestroyUpdateQueue(updateQueue);
  if (state != nullptr) {
    state->haveTxn = 0;
    // After a failure the node stays pending, and the next EndTxn that succeeds marks it.
    if (recorded && *importError == 0) {
      state->deltaStored = 1;
      state->deltaPending = 0;
    }
  }
  if (*importError == 0 && passedOver != 0) *importError = passedOver;
  int vote = *importError == 0 ? 1 : 2;
  if (SendEndTxn(session, vote, *importError) != 0) return -1;
  *importError = 0;
  return 0;
}

// A verb served in a transaction of its own that is rolled back afterwards.
int RolledBack(SessionDescriptor* session, const char* beginFailure, unsigned char* verb,
               int (*serve)(SessionDescriptor*, tmTxnDesc*, unsigned char*), int* result) {
  // Returns -1 only if no transaction could be begun. The outcome of `serve` is in `*result`,
  // where a negative value means that sending failed, so callers whose function sends answers test
  // it separately.
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("%s", beginFailure);
    return -1;
  }
  *result = serve(session, transaction, verb);
  tmAbort(transaction);
  return 0;
}

// Only swaps the first two arguments, to give SmQryExportObjects the signature that RolledBack
// expects.
int QryObjects(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  return SmQryExportObjects(transaction, session, verb);
}

// The definition gets a transaction of its own, committed before the answer. That lets the lookup
// transactions of later inserts find the file space, and it also means that the definition stays
// if the import transaction is rolled back afterwards.
int ImportFilespaceVerb(SessionDescriptor* session, unsigned char* verb) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning transaction for import processing.~");
    return -1;
  }
  char tsnText[TM_TSN_TEXT_SIZE] = "";
  // The text of the number is taken now for the messages below, since the descriptor must not be
  // used once tmEnd has been called.
  tmPrtTid(transaction, tsnText);
  int result = DoImportFilespace(session, transaction, verb);
  if (result != 0) {
    tmAbort(transaction);
    return SendEndTxn(session, 2, result) != 0 ? -1 : 0;
  }
  int rc = tmEnd(transaction);
  if (rc != TM_OK) {
    if (rc == TM_ABORTED)
      outMsgf(532, __FILE__, __LINE__, tsnText, static_cast<int>(session->sessNum), session->nodeName,
              session->address);
    else
      outMsgf(107, __FILE__, __LINE__, tsnText);
    // The peer is told of the failure, and the result 1 makes DoExportImportVerbs free the kept
    // state.
    SendEndTxn(session, 2, 1);
    return 1;
  }
  return SendEndTxn(session, 1, 0) != 0 ? -1 : 0;
}

// The answer to a verb refused for want of authority.
int Refuse(SessionDescriptor* session, int32_t* importError, uint32_t code, void** updateQueue) {
  // Each verb is refused in the form its sender waits for, so the peer does not hang. Inserts also
  // leave an error behind, which makes a later EndTxn fail even if the authority has been granted
  // by then. A refused EndTxn drops the queue and clears that error.
  switch (code) {
    case kEndTxn:
      imDestroyUpdateQueue(updateQueue);
      *importError = 0;
      return SendEndTxn(session, 2, 1) != 0 ? -1 : 0;
    case kXIArchive:
    case kXIBackup:
    case kXISpaceMg:
      if (*importError == 0) *importError = 1;
      return SendInsertResp(session, InsertIds{}, 1) != 0 ? -1 : 0;
    case kXIAuth:
      if (*importError == 0) *importError = 1;
      return 0;
    case kXIFSImportEnhanced:
    case kFSQry:
    case kMigrQryItem:
      return SendEndTxn(session, 2, 1) != 0 ? -1 : 0;
    case kXIPrepParms: return SendResult(session, kXIPrepParmsResp, 2) != 0 ? -1 : 0;
    case kXIQryDefn: return SendResult(session, kXIQryDefnResp, 2) != 0 ? -1 : 0;
    case kXIQryObject: return SendResult(session, kXIQryObjectResp, 2) != 0 ? -1 : 0;
    default: return -1;
  }
}

// Must agree with the cases of ServeVerb and Refuse. It is asked first, so an unknown code ends
// the session before any state is allocated or authority checked.
bool Served(uint32_t code) {
  switch (code) {
    case kEndTxn:
    case kXIArchive:
    case kXIBackup:
    case kXISpaceMg:
    case kXIAuth:
    case kXIFSImportEnhanced:
    case kFSQry:
    case kMigrQryItem:
    case kXIPrepParms:
    case kXIQryDefn:
    case kXIQryObject:
      return true;
    default:
      return false;
  }
}

int ServeVerb(SessionDescriptor* session, int32_t* importError, unsigned char* verb, void** deltaBase,
              void** updateQueue, SmPrintedMsg** printed) {
  uint32_t code = SmGetVerbCode(verb);
  if (!Served(code)) {
    outMsgf(444, static_cast<int>(session->sessNum), session->nodeName, session->address, SmVerbType(code));
    AbortSession(session, SESS_TERM_PROTOCOL_ERROR);
    return -1;
  }
  ImportState* state = State(deltaBase, true);
  if (state == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Session Export Control Descriptor", static_cast<int>(sizeof(ImportState)));
    AbortSession(session, SESS_TERM_RESOURCE_FAILURE);
    return -1;
  }
  // Checked for every verb and not once per session, so that authority withdrawn during an import
  // takes effect with the next verb.
  if (CheckAuthority(session, printed) != 0) return Refuse(session, importError, code, updateQueue);

  VerbView view;
  int result = 0;
  switch (code) {
    case kEndTxn:
      return EndImportTxn(session, importError, verb, deltaBase, updateQueue);
    case kXIArchive:
    case kXIBackup:
    case kXISpaceMg:
    case kXIAuth: {
      // After 24 the following objects are still processed, because only the one object was
      // skipped. After any other error they are passed over, and each insert is answered with the
      // first error until EndTxn.
      if (*importError != 0 && *importError != 24) {
        // Skipped until EndTxn reports the first failure; the peer still
        // waits for the answer of an object insert.
        if (code == kXIAuth) return 0;
        return SendInsertResp(session, InsertIds{}, *importError) != 0 ? -1 : 0;
      }
      if (code != kXIAuth && !pkIsServerRole()) {
        // The storage agent's inventory keeps no imported objects: each is
        // refused before its data is stored, and the import ends.
        OUT_DIAG("Imported objects cannot be stored by a storage agent.~");
        if (*importError == 0) *importError = 1;
        return SendInsertResp(session, InsertIds{}, 1) != 0 ? -1 : 0;
      }
      // The length of the fixed part is also the base for the offsets of the texts, so a wrong
      // number here would shift every name of the verb. The same numbers appear in the Holds
      // checks of the four handlers.
      uint32_t fixed = code == kXIArchive ? 75 : code == kXIBackup ? 91 : code == kXISpaceMg ? 61 : 37;
      View(verb, fixed, &view);  // a short verb fails every field check
      if (code == kXIArchive)
        result = DoImportArchive(session, view, state, updateQueue, printed);
      else if (code == kXIBackup)
        result = DoImportBackup(session, view, state, updateQueue, printed);
      else if (code == kXISpaceMg)
        result = DoImportSpaceMg(session, view, state, printed);
      else
        result = DoImportAuthorization(session, view, state);
      if (result < 0) return -1;
      // Kept until EndTxn sends it as its reason. A result of 0 from Finish leaves no trace here.
      if (result != 0 && *importError == 0) *importError = result;
      return 0;
    }
    case kXIFSImportEnhanced:
      return ImportFilespaceVerb(session, verb);
    case kFSQry:
      if (RolledBack(session, "Error beginning transaction for import processing.~", verb, DoFSQry, &result) != 0)
        return -1;
      if (result < 0) return -1;
      return SendEndTxn(session, result == 0 ? 1 : 2, result) != 0 ? -1 : 0;
    case kMigrQryItem:
      if (RolledBack(session, "Error beginning transaction for import processing.~", verb, DoMigrQryItem,
                     &result) != 0)
        return -1;
      // DoMigrQryItem sends nothing itself, so its result is never negative and needs no check
      // before the answer.
      return SendEndTxn(session, result == 0 ? 1 : 2, result) != 0 ? -1 : 0;
    case kXIPrepParms: {
      // An import's preparation records its merge option: inserted objects
      // are then checked for duplicates.
      uint32_t length = SmGetVerbLength(verb);
      if (length >= 37) {
        // The operation name is a pair whose offset counts from byte 37. Both numbers have two
        // bytes, so the sum below cannot overflow. Six characters are compared, so any name that
        // begins with IMPORT counts; for other names the flag keeps its earlier value.
        uint32_t offset = GetTwo(verb + 18), nameLength = GetTwo(verb + 20);
        if (37 + offset + nameLength <= length && nameLength >= 6 && std::memcmp(verb + 37 + offset, "IMPORT", 6) == 0)
          state->duplicateCheck = verb[9] != 0 ? 1 : 0;
      }
    }
      if (RolledBack(session, "Error beginning prepare export transaction.~", verb, SmPrepExport, &result) != 0)
        return -1;
      if (result < 0) return -1;
      return SendResult(session, kXIPrepParmsResp, result) != 0 ? -1 : 0;
    case kXIQryDefn:
      if (RolledBack(session, "Error beginning query definitions export transaction.~", verb, SmQryExportDefn,
                     &result) != 0)
        return -1;
      if (result < 0) return -1;
      return SendResult(session, kXIQryDefnResp, result) != 0 ? -1 : 0;
    case kXIQryObject:
      if (RolledBack(session, "Error beginning query objects export transaction.~", verb, QryObjects, &result) != 0)
        return -1;
      if (result < 0) return -1;
      return SendResult(session, kXIQryObjectResp, result) != 0 ? -1 : 0;
    default:
      return -1;
  }
}

// Nothing to keep between verbs: no import transaction, delta-base node or
// group map.
bool Idle(const ImportState* state) {
  // Tested after each verb. A session that only sends queries thus gives its state back every
  // time, while an import keeps it from its first insert or its preparation onwards.
  return state->haveTxn == 0 && state->deltaNodeId == 0 && state->groupMapOpen == 0 && state->duplicateCheck == 0;
}

}  // namespace

// Entry point for one verb. The three slots belong to the caller and must be passed unchanged from
// verb to verb: the first error, the state between verbs and the update queue. The result is 0 if
// the session can go on.
int DoExportImportVerbs(SessionDescriptor* session, int32_t* importError, unsigned char* verb, void** deltaBase,
                        void** updateQueue, SmPrintedMsg** printed) {
  if (session == nullptr || importError == nullptr || verb == nullptr) return -1;
  int rc = ServeVerb(session, importError, verb, deltaBase, updateQueue, printed);
  ImportState* state = State(deltaBase, false);
  // A result other than 0 frees the state even if it is in use. The state is fetched again without
  // creating it, because the verb may have been refused before there was one.
  if (state != nullptr && (rc != 0 || Idle(state))) SmFreeImportState(deltaBase);
  return rc;
}
