// The node session of a legacy-protocol client: its verb loop with its own
// transaction states, the object verbs (backup and archive insert, delete,
// query and retrieve), the access rules, and the corrname verbs that name
// file spaces by one- or two-byte corrnames. Texts arrive in EBCDIC. The
// sign-on that leads here is node/legacy_signon.cpp. See node/README.md
// ("Legacy protocol").
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/archive_query.h"
#include "node/legacy_int.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace node {

// A second byte of zero means that the first byte is the whole id: 05 and 05 00 both give 5, while
// 01 04 gives 1 * 256 + 4 = 260. An empty corrname or one longer than two bytes gives 0.
int32_t Convert2FsId(const unsigned char* c, int length) {
  if (length == 1 || (length == 2 && c[1] == 0)) return c[0];
  if (length == 2) return c[0] * 256 + c[1];
  return 0;
}

// Ids below 256 stand in the first byte, with a zero after them at width 2, so 5 becomes 05 00.
// Larger ids at width 2 go high byte first: 260 becomes 01 04.
void Convert2Corrname(int32_t fsId, unsigned char* out, int width) {
  if (fsId < 256) {
    out[0] = static_cast<unsigned char>(fsId);
    if (width == 2) out[1] = 0;
    return;
  }
  out[0] = static_cast<unsigned char>((fsId >> 8) & 0xFF);
  if (width == 2) out[1] = static_cast<unsigned char>(fsId & 0xFF);
}

// Changes two byte values and leaves the rest as they are, so a name that is kept in the client's
// own character set can pass through it. The length stays the same.
void CvtFromZeltMatchChars(unsigned char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] == 0xFA) text[i] = 0x18;
    else if (text[i] == 0xFE) text[i] = 0x19;
  }
}

// The exact reverse of CvtFromZeltMatchChars, for patterns on their way back to the client.
void CvtToZeltMatchChars(unsigned char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] == 0x18) text[i] = 0xFA;
    else if (text[i] == 0x19) text[i] = 0xFE;
  }
}

void DumpIt(const unsigned char* buffer, int length) {
  for (int line = 0; line < length; line += 16) {
    std::printf("%04X:", line);
    for (int i = 0; i < 16; ++i) {
      if (i % 4 == 0) std::printf(" ");
      if (line + i < length) std::printf("%02X", buffer[line + i]);
      else std::printf("  ");
    }
    std::printf(" \"");
    for (int i = 0; i < 16 && line + i < length; ++i) {
      unsigned char c = buffer[line + i];
      std::printf("%c", c >= 0x20 && c < 0x7F ? c : '.');
    }
    std::printf("\"\n");
  }
}

}  // namespace node

namespace {

using namespace node;

// These offsets say where the variable area of each request verb begins. The handlers also use
// them as the least length they accept, which puts the fixed fields within the verb before any of
// them is read.
constexpr uint32_t kBackIns1Area = 30;
constexpr uint32_t kArchIns1Area = 41;
constexpr uint32_t kBackDel1Area = 17;
constexpr uint32_t kArchDel1Area = 21;
constexpr uint32_t kRtrv1Area = 30;
constexpr uint32_t kBackQry1Area = 27;
constexpr uint32_t kArchQry1Area = 58;
constexpr uint32_t kAuthDef1Area = 25;
// The object type that turns a BackIns1 or BackQry1 into a corrname verb; Dispatch tests for it.
constexpr uint8_t kCorrnameType = 4;
// The one-byte corrname that stands for all file spaces in an access rule, where the inventory
// uses file-space id 0.
constexpr unsigned char kAllFileSpaces = 250;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
void Msg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }
int Len(const char* text, size_t max) { return static_cast<int>(strnlen(text, max)); }
// Flushes after each verb, and is true when both the send and the flush worked. Callers treat
// false as a lost session.
bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// A text of a request verb, copied (so that conversions work on a copy).
struct Text {
  // Room for the longest field, 1024 bytes, and a closing zero. A caller of Get must not ask for a
  // larger maximum.
  unsigned char bytes[1024 + 1] = {};
  int32_t length = 0;
  const char* c() const { return reinterpret_cast<const char*>(bytes); }
};

// Copies one field and closes it with a zero byte. When the pair or its text does not fit, the
// result is false and the output keeps what it had.
bool Get(const unsigned char* verb, uint32_t pairAt, uint32_t area, uint32_t max, Text* out) {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  if (!ZeltField(verb, pairAt, area, max, &data, &size)) return false;
  // An empty field copies nothing, so the data pointer is not used for it.
  if (size > 0) std::memcpy(out->bytes, data, size);
  out->bytes[size] = 0;
  out->length = static_cast<int32_t>(size);
  return true;
}

// For owners and node names, which are held in ASCII. Object names do not go through here: they
// are stored with the bytes that the client sent.
void Ascii(Text* t) { ConvertToAscii(t->bytes, t->length); }
void Wild(Text* t) { CvtFromZeltMatchChars(t->bytes, t->length); }
// A name pattern in EBCDIC: to ASCII, its wildcard codes to the matcher's
// (a wildcard byte is not a character to convert).
void AsciiPattern(Text* t) {
  // Converts one byte per call so that the wildcard codes can be passed over. Converting the whole
  // text first would change 0xFA and 0xFE before they could be recognised.
  for (int32_t i = 0; i < t->length; ++i) {
    unsigned char c = t->bytes[i];
    if (c == 0xFA) t->bytes[i] = 0x18;
    else if (c == 0xFE) t->bytes[i] = 0x19;
    else ConvertToAscii(t->bytes + i, 1);
  }
}
// The other way: a stored pattern to EBCDIC with the protocol's wildcards.
void EbcdicPattern(unsigned char* text, int length) {
  for (int i = 0; i < length; ++i) {
    unsigned char c = text[i];
    if (c == 0x18) text[i] = 0xFA;
    else if (c == 0x19) text[i] = 0xFE;
    else ConvertToEbcdic(text + i, 1);
  }
}

// The corrname field of a verb as a file-space id (0 when it leaves the verb).
int32_t FsIdAt(const unsigned char* verb, uint32_t pairAt, uint32_t area) {
  // Up to eight bytes are accepted as a field, but Convert2FsId gives 0 for lengths other than 1
  // and 2, so 0 also results from an empty or a longer corrname.
  Text t;
  if (!Get(verb, pairAt, area, 8, &t)) return 0;
  return Convert2FsId(t.bytes, t.length);
}

// Builds an answer verb: texts laid one after the other from offset 0 of
// the variable area.
struct Answer {
  // The whole verb is built in this buffer. It starts as zeros, so fixed fields that a handler
  // does not set go out as zero.
  unsigned char bytes[8192] = {};
  uint32_t area;
  // How much of the variable area is filled; the next text begins here.
  uint32_t at = 0;
  explicit Answer(uint32_t code, uint32_t areaStart) : area(areaStart) {
    // Byte 2 holds the verb code and byte 3 the magic value; bytes 0 and 1 wait for the length
    // from Finish.
    bytes[2] = static_cast<unsigned char>(code);
    bytes[3] = SM_VERB_MAGIC;
  }
  // Writes a four-byte pair, offset and then size, and appends the text. With an area at 48, texts
  // of 2 and 5 bytes get the pairs (0, 2) and (2, 5), and Finish then sets the length to 55.
  void Put(uint32_t pairAt, const void* data, int32_t n) {
    uint32_t size = n > 0 ? static_cast<uint32_t>(n) : 0;
    // A text that would run past the buffer is sent as an empty field, and a negative size counts
    // as empty as well.
    if (area + at + size > sizeof bytes) size = 0;
    SetTwo(bytes + pairAt, at);
    SetTwo(bytes + pairAt + 2, size);
    if (size > 0) std::memcpy(bytes + area + at, data, size);
    at += size;
  }
  // Converts a copy, since the text belongs to the query's record. More than 1024 bytes are cut
  // off.
  void PutEbcdic(uint32_t pairAt, const char* text, int32_t n) {
    unsigned char copy[1025];
    int32_t size = n > 1024 ? 1024 : n < 0 ? 0 : n;
    std::memcpy(copy, text, static_cast<size_t>(size));
    ConvertToEbcdic(copy, size);
    Put(pairAt, copy, size);
  }
  // As PutEbcdic, but wildcard bytes take the protocol's codes instead of being converted as
  // characters.
  void PutEbcdicPattern(uint32_t pairAt, const char* text, int32_t n) {
    unsigned char copy[1025];
    int32_t size = n > 1024 ? 1024 : n < 0 ? 0 : n;
    std::memcpy(copy, text, static_cast<size_t>(size));
    EbcdicPattern(copy, size);
    Put(pairAt, copy, size);
  }
  // For patterns over object names, which are in the client's character set already: just the
  // wildcard codes change.
  void PutPattern(uint32_t pairAt, const char* text, int32_t n) {
    unsigned char copy[1025];
    int32_t size = n > 1024 ? 1024 : n < 0 ? 0 : n;
    std::memcpy(copy, text, static_cast<size_t>(size));
    CvtToZeltMatchChars(copy, size);
    Put(pairAt, copy, size);
  }
  // The offset counts from the start of the verb, not from the variable area.
  void Date(uint32_t offset, PackedDate date) { SmConvertToNetDate(date, bytes + offset); }
  // Call this after the last Put, because the length is taken from what has been appended so far.
  // The pointer is into this Answer and ends with it.
  unsigned char* Finish() {
    SetTwo(bytes, area + at);
    return bytes;
  }
};

// Another node named by a retrieve or query: 0 with its id (the session's
// own for an empty name or the session's name), 2 unknown, 1 failure.
// (Apart from the current protocol's: the name comes in EBCDIC and is
// compared in upper case.)
int TargetNode(SessionDescriptor* s, Text* name, int32_t* nodeId) {
  // The conversion has to come first: the test for a to z and the step of 32 to upper case hold
  // for ASCII. The caller's text is changed in place, and DoArchQry relies on that when it uses
  // the name again.
  Ascii(name);
  for (int i = 0; i < name->length; ++i)
    if (name->bytes[i] >= 'a' && name->bytes[i] <= 'z') name->bytes[i] = static_cast<unsigned char>(name->bytes[i] - 32);
  // An empty name or the session's own is answered from the session without a look-up.
  if (name->length == 0 || std::strcmp(name->c(), s->nodeName) == 0) {
    *nodeId = s->nodeId;
    return 0;
  }
  int rc = admGetNodeId(name->c(), nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    Msg(530, s);
    return 1;
  }
  return 0;
}

// Moves the bytes of the object just stored into the session's archive or backup totals. The count
// and the byte total change together under the anchor's mutex, if there is an anchor.
void CountStore(SessionDescriptor* s, bool archive) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  if (archive) {
    s->archiveInsCount++;
    s->archiveInsBytes = Add64(s->archiveInsBytes, s->objectBytes);
  } else {
    s->backupInsCount++;
    s->backupInsBytes = Add64(s->backupInsBytes, s->objectBytes);
  }
  // Cleared once counted, so that these bytes are not added a second time with the next object.
  s->objectBytes = HiLo64{};
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// The same for an object sent to the client. DoRetrieve calls it after a complete retrieval, so a
// failed one is not counted.
void CountRetrieve(SessionDescriptor* s, bool archive) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  if (archive) {
    s->archiveRetrCount++;
    s->archiveRetrBytes = Add64(s->archiveRetrBytes, s->objectBytes);
  } else {
    s->backupRestCount++;
    s->backupRestBytes = Add64(s->backupRestBytes, s->objectBytes);
  }
  s->objectBytes = HiLo64{};
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// The state of a legacy session beside the node loop's context.
struct Zelt {
  NodeLoop* loop;
  // The file space whose backup start was stamped last, or -1 before the first stamp.
  int32_t stampedFsId;
  // Set once a retrieve has gone to the bitfile session; EndTxn or the end of the session then
  // closes the group.
  int retrieveGroup;
};

// The copy group a legacy object was stored under: the default class's
// group of the copy type (1 backup, 2 archive); -1 when there is none.
int32_t DefaultCgId(NodeLoop* loop, int16_t copyType) {
  // A domain that is not open or has no such group gives -1, which callers put into the key as it
  // is.
  int32_t cgId = -1;
  if (!loop->domainOpen || pmGetCgIdByDomainId(loop->domain, PM_DEFAULT_MC_ID, copyType, &cgId) != 0) return -1;
  return cgId;
}

// In the agent a change travels to the database server in the session's
// batch beside the client's verb, which the server reads in the current
// protocol's form: a legacy insert or delete goes there as the BackIns,
// ArchIns or BackDel that names the same object. The server role holds the
// catalogue itself.
struct BatchObject {
  // The texts are borrowed from the handler's locals and are read during the call to QueueInBatch.
  // A null text becomes an empty field.
  int32_t fsId;
  uint8_t netType;
  const Text* hl;
  const Text* ll;
  int32_t cgId;
  const Text* owner;
  const Text* descr;
  const Text* info;
};

// Gives 0 when queued or when this is the server role, 1 when the verb would be too long, and 18
// when the queue refuses it. EndTxn ends the session on 18.
int QueueInBatch(SessionDescriptor* s, uint32_t code, const BatchObject& o) {
  if (pkIsServerRole()) return 0;
  // The size of the fixed part. For a delete it is 4 for the header, 4 for the file space, 1 for
  // the type, two pairs of 4 and 4 for the copy group: 21. The longer forms keep zeros in the
  // fields that are not set below.
  uint32_t area = code == VERB_BackIns ? 43 : code == VERB_ArchIns ? 47 : 21;
  std::vector<unsigned char> v(area, 0);
  auto put = [&](uint32_t pairAt, const Text* t) {
    uint32_t n = t != nullptr ? static_cast<uint32_t>(t->length) : 0;
    // The offset has to be taken before the text is appended, as it is the size of the variable
    // area so far. The buffer is addressed afresh through data() because an insert may move it.
    SetTwo(v.data() + pairAt, static_cast<uint32_t>(v.size() - area));
    SetTwo(v.data() + pairAt + 2, n);
    if (n > 0) v.insert(v.end(), t->bytes, t->bytes + n);
  };
  v[2] = static_cast<unsigned char>(code);
  v[3] = SM_VERB_MAGIC;
  SetFour(v.data() + 4, static_cast<uint32_t>(o.fsId));
  v[8] = o.netType;
  SetFour(v.data() + 17, static_cast<uint32_t>(o.cgId));
  put(9, o.hl);
  put(13, o.ll);
  // A delete ends with the copy group, so the fields from 21 on exist for the inserts alone.
  if (code != VERB_BackDel) {
    SetFour(v.data() + 21, static_cast<uint32_t>(PM_DEFAULT_MC_ID));
    put(25, o.owner);
    if (code == VERB_ArchIns) {
      put(29, o.descr);
      put(33, o.info);
    } else {
      put(29, o.info);
    }
  }
  // The length field has two bytes.
  if (v.size() > 0xFFFF) return 1;
  SetTwo(v.data(), static_cast<uint32_t>(v.size()));
  return smQueueInBatch(v.data(), s) == 0 ? 0 : 18;
}

// Turns a failure into a reason code and its message. EndTxn later folds 16 and 17 into 1 for the
// client, so the distinction shows in the messages.
int AssignId(SessionDescriptor* s, uint64_t* objId) {
  int rc = imAssignObjId(objId);
  switch (rc) {
    case 0: return 0;
    case IM_LOG_FULL: Msg(526, s); return 16;
    case IM_DB_FULL: Msg(527, s); return 17;
    case IM_TXN_ABORTED: Msg(2186, s); return 1;
    default: Msg(530, s); return 1;
  }
}

// Stamps the file space's backup start in a transaction of its own.
int StampBackupStart(Zelt* z, int32_t fsId) {
  SessionDescriptor* s = z->loop->s;
  // Remembers one file space. Backups to file spaces 3, 3, 5 and 3 therefore stamp three times:
  // the second is skipped, but the return to 3 is stamped again.
  if (!NdZELTRecordBackupStart(s) || z->stampedFsId == fsId) return 0;
  tmTxnDesc* txn = nullptr;
  // The stamp commits here and stays even when the client's own transaction aborts later.
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    Msg(530, s);
    return 1;
  }
  int rc = imUpdateFsBackupStart(txn, s->nodeId, fsId);
  if (rc == 0) rc = tmEnd(txn) == 0 ? 0 : 14;
  else tmAbort(txn);
  if (rc == 0) {
    // Noted after the commit has succeeded, so a failed stamp is tried again with the next insert.
    z->stampedFsId = fsId;
    return 0;
  }
  if (rc == IM_FS_NOT_DEFINED) OUT_DIAG("Invalid file space %d specified for node %d.~", static_cast<int>(fsId), static_cast<int>(s->nodeId));
  else Msg(rc == IM_LOG_FULL ? 526 : rc == IM_DB_FULL ? 527 : 530, s);
  return 1;
}

// Backup (copyType 1) and archive (2) inserts of objects.
int DoInsert(Zelt* z, unsigned char* verb, bool archive) {
  // Gives 0, a reason code for EndTxn, or -1 when the data stream could not be read, upon which
  // Dispatch ends the loop. The bitfile is made at once, while the inventory entry waits in the
  // update queue until EndTxn.
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  uint32_t area = archive ? kArchIns1Area : kBackIns1Area;
  uint32_t length = SmGetVerbLength(verb);
  Text hl, ll, owner, info, descr;
  // The length test comes first and covers the fixed fields read later: byte 40 is the last one of
  // an archive insert (area 41) and byte 29 that of a backup insert (area 30).
  bool ok = length >= area && Get(verb, 9, area, 1024, &hl) && Get(verb, 13, area, 512, &ll) &&
            Get(verb, 17, area, 64, &owner) && Get(verb, archive ? 36 : 25, area, 255, &info) &&
            (!archive || Get(verb, 32, area, 255, &descr));
  if (!ok) {
    // The data that follow are dropped so that the stream stays in step.
    Msg(530, s);
    if (SmBeginRecvData(s) != 0 || SmAbsorbData(s, 2) != 0) return -1;
    return 1;
  }
  int32_t fsId = FsIdAt(verb, 4, area);
  // The owner goes to ASCII; the two names, the description and the object information stay as the
  // client sent them.
  Ascii(&owner);
  uint64_t size = GetFour(verb + 21);
  uint8_t mountWait = verb[archive ? 40 : 29];
  uint8_t netType = verb[8];
  uint64_t objId = 0;
  // Before CreateBitfile is called, a failure must leave through here, or the object's bytes would
  // be read as the next verb. An object of size 0 has no data to read.
  auto drop = [&](int reason) -> int {
    if (size == 0) return reason;
    if (SmBeginRecvData(s) != 0 || SmAbsorbData(s, 2) != 0) return -1;
    return reason;
  };
  int rc = AssignId(s, &objId);
  if (rc != 0) return drop(rc);
  if (!archive) {
    // The stamp applies to backups alone and comes before the object is stored.
    rc = StampBackupStart(z, fsId);
    if (rc != 0) return drop(rc);
  }
  int16_t copyType = archive ? 2 : 1;
  int32_t cgId = 0;
  char pool[31] = {};
  // The copy group is needed for each object, but the destination pool just for one that has data.
  // An empty object gets an inventory entry and no bitfile.
  if (pmGetCgIdByDomainId(loop->domain, PM_DEFAULT_MC_ID, copyType, &cgId) != 0 ||
      (size != 0 && pmGetDestination(loop->domain, PM_DEFAULT_MC_ID, cgId, copyType, pool) != 0)) {
    Msg(501, s);
    return drop(1);
  }
  if (size != 0) {
    s->objectHeaderSize = 0;
    // Tells EndTxn that an object has yet to be finished with DoEndObject before the inventory is
    // updated.
    loop->objectPending = 1;
    rc = CreateBitfile(loop, objId, s->nodeId, fsId, pool, size, size, mountWait, netType);
    if (rc != 0) return rc;
  }
  // The key points into the local texts, so it must not be used after they are gone.
  InvObjDesc key{};
  key.nodeId = s->nodeId;
  key.fsId = fsId;
  key.objType = static_cast<uint8_t>(SmConvertFromNetObjType(netType));
  key.hlName = hl.c();
  key.hlLength = hl.length;
  key.llName = ll.c();
  key.llLength = ll.length;
  key.cgId = cgId;
  const uint32_t zero = 0;
  rc = archive ? imQueueArchiveInsert(loop->queue, &key, objId, loop->domain, size, owner.c(), owner.length, info.c(),
                                      info.length, descr.c(), descr.length, PM_DEFAULT_MC_ID, 0, 0, 0)
               : imQueueBackupInsert(loop->queue, &key, objId, loop->domain, size, owner.c(), owner.length, info.c(),
                                     info.length, PM_DEFAULT_MC_ID, 0, 0, &zero, nullptr, 0, nullptr, 0);
  // Lack of memory becomes 18, which costs the client its session; other failures become 1 and
  // cost it the transaction.
  if (rc != 0) return rc == IM_NO_MEMORY ? 18 : 1;
  // Counted when queued: EndTxn does not take the figures back if the transaction fails.
  CountStore(s, archive);
  // Carries the owner after its conversion to ASCII, together with the copy group found above.
  BatchObject b{fsId, netType, &hl, &ll, cgId, &owner, &descr, &info};
  return QueueInBatch(s, archive ? VERB_ArchIns : VERB_BackIns, b);
}

// Queues the delete by name. The queue is applied in EndTxn, so a failure to carry it out shows up
// in the reason that EndTxn answers.
int DoBackDel(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text hl, ll;
  if (SmGetVerbLength(verb) < kBackDel1Area || !Get(verb, 9, kBackDel1Area, 1024, &hl) ||
      !Get(verb, 13, kBackDel1Area, 512, &ll)) {
    Msg(530, s);
    return 1;
  }
  InvObjDesc key{};
  key.nodeId = s->nodeId;
  key.fsId = FsIdAt(verb, 4, kBackDel1Area);
  key.objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[8]));
  key.hlName = hl.c();
  key.hlLength = hl.length;
  key.llName = ll.c();
  key.llLength = ll.length;
  key.cgId = DefaultCgId(loop, 1);
  int rc = imQueueBackupDelete(loop->queue, &key, loop->domain);
  if (rc != 0) return rc == IM_NO_MEMORY ? 18 : 1;
  BatchObject b{key.fsId, verb[8], &hl, &ll, key.cgId, nullptr, nullptr, nullptr};
  return QueueInBatch(s, VERB_BackDel, b);
}

// Fills the look-up key of a named object; false when a text leaves the verb.
bool ObjectKey(const unsigned char* verb, uint32_t fsPair, uint32_t typeAt, uint32_t hlPair, uint32_t llPair,
               uint32_t area, int32_t nodeId, Text* hl, Text* ll, ImZeltKey* key) {
  // The two names are copied into the caller's texts, and the key points at them; both must live
  // as long as the key.
  if (SmGetVerbLength(verb) < area || !Get(verb, hlPair, area, 1024, hl) || !Get(verb, llPair, area, 512, ll))
    return false;
  // The copy group stays 0 until the caller fills it in.
  std::memset(key, 0, sizeof *key);
  key->nodeId = nodeId;
  key->fsId = FsIdAt(verb, fsPair, area);
  key->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[typeAt]));
  key->hlName = hl->c();
  key->hlLength = hl->length;
  key->llName = ll->c();
  key->llLength = ll->length;
  return true;
}

// Unlike a backup delete, this one is carried out in the transaction at once and not through the
// update queue, so its reason is known here.
int DoArchDel(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  NodeAttributes attrs{};
  if (admGetNodeAttrs(loop->txn, s->nodeName, &attrs) != 0) return 1;
  // The node's own attribute decides whether its clients may delete archives; otherwise the reason
  // is 14.
  if (attrs.archiveDelete != 1) return 14;
  Text hl, ll;
  ImZeltKey key;
  if (!ObjectKey(verb, 4, 8, 9, 13, kArchDel1Area, s->nodeId, &hl, &ll, &key)) {
    Msg(530, s);
    return 1;
  }
  key.cgId = DefaultCgId(loop, 2);
  uint64_t objId = 0;
  // The client knows an object by its name and a four-byte number. Both serve to find the full
  // object id that the delete needs.
  int rc = imGetArchObjIdZelt(loop->txn, &key, GetFour(verb + 17), &objId);
  if (rc == IM_NOT_FOUND) return 2;
  if (rc != 0) {
    Msg(530, s);
    return 1;
  }
  // The session's owner goes along, and IM_NO_RULE comes back to the client as reason 27.
  rc = imDeleteArchive(loop->txn, objId, s->nodeId, s->owner, Len(s->owner, 64));
  switch (rc) {
    case 0: return 0;
    case IM_FS_NOT_DEFINED:
    case IM_NOT_FOUND: return 2;
    case IM_NO_RULE: return 27;
    case IM_LOG_FULL: Msg(526, s); return 16;
    case IM_DB_FULL: Msg(527, s); return 17;
    default: Msg(530, s); return 1;
  }
}

// The sink handed to bfRtrv: its argument is the session, and the result of the send is passed
// back to the caller.
int SinkData(void* argument, const unsigned char* bytes, int32_t length) {
  return SmSendData(static_cast<SessionDescriptor*>(argument), bytes, static_cast<uint32_t>(length));
}

// Sends the object's data in plain data verbs.
int ZeltRetrieveBitfile(SessionDescriptor* s, tmTxnDesc* txn, uint64_t objId, uint8_t mountWait) {
  // No server option lets objects share stored data: every object is read
  // under its own id.
  (void)txn;
  // The text form of the id is for the diagnostic messages.
  char idText[24];
  std::snprintf(idText, sizeof idText, "%llu", static_cast<unsigned long long>(objId));
  // These are fields of the session and may hold values from earlier work, so they are set again
  // for each object.
  s->confirmByteThreshold = 0;
  s->newRetrieve = 1;
  s->sendHeaderUnchanged = 1;
  s->sendPartialData = 0;
  s->objectHeaderSize = 0;
  // Starts the byte figure at zero, because CountRetrieve adds it to the session's totals
  // afterwards.
  s->objectBytes = HiLo64{};
  // A mount-wait byte of 2 is passed as 0, and any other value as 1.
  int rc = bfRtrv(s->bfSession, objId, 0, 0, mountWait == 2 ? 0 : 1, 0, 0, SinkData, s);
  // Reset before the result is looked at, so that none of the returns below leaves it set.
  s->sendHeaderUnchanged = 0;
  switch (rc) {
    case 0: return 0;
    case BF_NOT_FOUND: OUT_DIAG("Bitfile %s not found for retrieval.~", idText); Msg(540, s); return 14;
    case BF_SEG_CANCELLED: Msg(566, s); return 14;
    case 5:
    case 6: Msg(541, s); return 14;
    case BF_DEVICE_ERROR: Msg(543, s); return 14;
    // The one negative result: Dispatch ends the loop without pushing an EndTxn to the client.
    case BF_SINK_FAILED: return -1;
    case BF_INTEGRITY_ERROR: OUT_DIAG("Integrity error detected for bitfile %s.~", idText); Msg(540, s); return 14;
    case BF_NO_MOUNT_POINT: return 9;
    case BF_UNAVAILABLE: Msg(542, s); return 14;
    case BF_OFFSET_BEYOND:
    case BF_RANGE_BEYOND:
      OUT_DIAG("Partial retrieval (offset %u %u: length %u %u)failed (%d) for bitfile %s.~", 0u, 0u, 0u, 0u, rc,
               idText);
      return rc == BF_OFFSET_BEYOND ? 33 : 34;
    case BF_NO_MEMORY: Msg(545, s); return 18;
    case BF_NO_THREAD: Msg(544, s); return 18;
    case BF_TXN_ABORTED: Msg(2186, s); return 1;
    case BF_INTERNAL: Msg(546, s); return 1;
    default:
      OUT_DIAG("Unknown result code (%d) from bfRtrv.~", rc);
      Msg(546, s);
      return 1;
  }
}

// Finds the object by name and number, checks the access of the session's node and owner, and then
// sends the data.
int DoRetrieve(Zelt* z, unsigned char* verb, bool archive) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  s->sendPartialData = 0;
  Text node, owner, hl, ll;
  ImZeltKey key;
  // The two verbs have these fields the other way round: an archive retrieve has the number at 21
  // and the owner pair at 25, a backup retrieve the owner pair at 21 and the number at 25.
  uint32_t ownerPair = archive ? 25 : 21, numberAt = archive ? 21 : 25;
  if (SmGetVerbLength(verb) < kRtrv1Area || !Get(verb, 4, kRtrv1Area, 64, &node) ||
      !Get(verb, ownerPair, kRtrv1Area, 64, &owner) ||
      !ObjectKey(verb, 8, 12, 13, 17, kRtrv1Area, 0, &hl, &ll, &key)) {
    Msg(530, s);
    return 1;
  }
  Ascii(&owner);
  int32_t nodeId = 0;
  int rc = TargetNode(s, &node, &nodeId);
  if (rc != 0) return rc;
  // ObjectKey was given node id 0, since the node is known after TargetNode; it has to be filled
  // in before the look-up.
  key.nodeId = nodeId;
  key.cgId = DefaultCgId(loop, archive ? 2 : 1);
  uint64_t objId = 0;
  rc = archive ? imGetArchObjIdZelt(loop->txn, &key, GetFour(verb + numberAt), &objId)
               : imGetBackObjIdZelt(loop->txn, &key, GetFour(verb + numberAt), &objId);
  if (rc == IM_NOT_FOUND) return 2;
  if (rc != 0) {
    Msg(530, s);
    return 1;
  }
  // Access is judged by the session's own node and owner, not by the node named in the verb. The
  // loop's cache is shared with the queries and lasts for the session.
  rc = archive ? imRetrieveArchive(loop->txn, objId, s->nodeId, s->nodeName, s->owner, Len(s->owner, 64),
                                   &loop->accessCache)
               : imRetrieveBackup(loop->txn, objId, s->nodeId, s->nodeName, Len(s->nodeName, 64), s->owner,
                                  Len(s->owner, 64), &loop->accessCache);
  switch (rc) {
    case 0: break;
    case IM_NOT_FOUND: return 2;
    case IM_NO_DATA: return 5;
    case IM_NO_RULE: return 1;
    default: Msg(530, s); return 1;
  }
  // Set before the attempt, so that the group is closed even if the retrieval fails.
  z->retrieveGroup = 1;
  rc = ZeltRetrieveBitfile(s, loop->txn, objId, verb[29]);
  if (rc == 0) CountRetrieve(s, archive);
  return rc;
}

// The common part of a query answer (up to the object number).
void ObjectPart(Answer* a, int32_t fsId, uint8_t netType, const char* hl, int32_t hlLength, const char* ll,
                int32_t llLength, const char* owner, int32_t ownerLength, uint64_t objId) {
  // Object answers carry corrnames of two bytes, so file space 5 goes out as 05 00.
  unsigned char corrname[2];
  Convert2Corrname(fsId, corrname, 2);
  a->Put(4, corrname, 2);
  a->bytes[8] = netType;
  // The order of the Put calls fixes the order of the texts in the variable area. The names go
  // back as they were stored, and the owner is converted from ASCII.
  a->Put(9, hl, hlLength);
  a->Put(13, ll, llLength);
  a->PutEbcdic(17, owner, ownerLength);
  // The low 32 bits of the object id. The client sends them back as the object number when it
  // retrieves or deletes the object.
  SetFour(a->bytes + 21, static_cast<uint32_t>(objId));
}

// Sends one answer for each matching object and flushes it before reading the next.
int DoBackQry(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text node, hl, ll, owner;
  if (SmGetVerbLength(verb) < kBackQry1Area || !Get(verb, 4, kBackQry1Area, 64, &node) ||
      !Get(verb, 13, kBackQry1Area, 1024, &hl) || !Get(verb, 17, kBackQry1Area, 512, &ll) ||
      !Get(verb, 21, kBackQry1Area, 64, &owner)) {
    Msg(530, s);
    return 1;
  }
  // Object names are matched in the client's character set, so just their wildcards are
  // translated; the owner pattern is matched in ASCII.
  Wild(&hl);
  Wild(&ll);
  AsciiPattern(&owner);
  int32_t nodeId = 0;
  int rc = TargetNode(s, &node, &nodeId);
  if (rc != 0) return rc;
  auto* q = static_cast<BackupQuery*>(PK_ALLOC(sizeof(BackupQuery)));
  if (q == nullptr) {
    Msg(529, s);
    return 18;
  }
  std::memset(q, 0, sizeof *q);
  q->sessNodeId = s->nodeId;
  q->sessOwner = s->owner;
  q->sessOwnerLength = Len(s->owner, 64);
  q->nodeId = nodeId;
  q->fsId = FsIdAt(verb, 8, kBackQry1Area);
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[12]));
  // The query holds pointers into the local texts, so it has to be finished before this function
  // returns.
  q->hlPattern = hl.c();
  q->hlLength = hl.length;
  q->llPattern = ll.c();
  q->llLength = ll.length;
  // 1 and 2 select objects of that state; any other byte becomes 0.
  q->objState = verb[25] == 1 ? 1 : verb[25] == 2 ? 2 : 0;
  q->ownerPattern = owner.c();
  q->ownerPatternLength = owner.length;
  q->accessCache = loop->accessCache;
  if (imOpenBackupQuery(loop->txn, q) != 0) {
    // The query did not open, so the block is released here and not through EndBackupQuery.
    PK_FREE(q);
    Msg(529, s);
    return 18;
  }
  // Bit 0x40 of the first capability byte, which ClientFuncMap1 can set, selects the enhanced
  // answer.
  bool enhanced = (s->clientCaps[0] & 0x40) != 0;
  int sent = 0, result = 0;
  while (imGetNextBackup(q) == 0) {
    const BackupQueryResponse& r = q->response;
    // The enhanced form has a second word of restore order, which moves the dates and the variable
    // area on by four bytes: 48 becomes 52.
    Answer a(enhanced ? VERB_BackQryRespEnhanced1 : VERB_BackQryResp1, enhanced ? 52 : 48);
    ObjectPart(&a, r.fsId, static_cast<uint8_t>(SmConvertToNetObjType(r.objType)), r.hlName, r.hlLength, r.llName,
               r.llLength, r.owner, r.ownerLength, r.objId);
    a.bytes[25] = r.state == 1 ? 1 : 2;
    // An object in state 1 has no deactivation date, so an empty date is sent in its place.
    PackedDate deact = r.state == 1 ? PackedDate{} : r.expiresOn;
    if (enhanced) {
      uint32_t w1 = 0, w2 = 0;
      bfCompressRestoreOrder(r.rtrvOrder.bytes, r.objId, &w1, &w2);
      SetFour(a.bytes + 26, w1);
      SetFour(a.bytes + 30, w2);
      a.Date(34, r.insDate);
      a.Date(41, deact);
      a.Put(48, r.objInfo, r.objInfoLength);
    } else {
      // The older form has room for the first four bytes of the restore order.
      SetFour(a.bytes + 26, GetFour(r.rtrvOrder.bytes));
      a.Date(30, r.insDate);
      a.Date(37, deact);
      a.Put(44, r.objInfo, r.objInfoLength);
    }
    if (!Send(s, a.Finish())) {
      // A failed send becomes -1, but the query still has to be closed below.
      result = -1;
      break;
    }
    ++sent;
  }
  return node::EndBackupQuery(loop, q, result, sent);
}

int DoArchQry(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text node, hl, ll, owner, descr;
  if (SmGetVerbLength(verb) < kArchQry1Area || !Get(verb, 4, kArchQry1Area, 64, &node) ||
      !Get(verb, 13, kArchQry1Area, 1024, &hl) || !Get(verb, 17, kArchQry1Area, 512, &ll) ||
      !Get(verb, 21, kArchQry1Area, 64, &owner) || !Get(verb, 54, kArchQry1Area, 255, &descr)) {
    Msg(530, s);
    return 1;
  }
  // The description keeps the client's bytes when it is archived, so here too the wildcards alone
  // are translated.
  Wild(&hl);
  Wild(&ll);
  Wild(&descr);
  AsciiPattern(&owner);
  int32_t nodeId = 0;
  int rc = TargetNode(s, &node, &nodeId);
  if (rc != 0) return rc;
  auto* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  if (q == nullptr) {
    Msg(529, s);
    return 18;
  }
  // Releases the query block on each return from here on, including the early ones.
  struct Free {
    ArchiveQuery* q;
    ~Free() { PK_FREE(q); }
  } guard{q};
  char target[65] = {};
  if (nodeId == s->nodeId) std::snprintf(target, sizeof target, "%s", s->nodeName);
  else std::snprintf(target, sizeof target, "%s", node.c());
  rc = imInitArchiveQuery(loop->txn, q, s->nodeId, s->nodeName, Len(s->nodeName, 64), s->owner, Len(s->owner, 64),
                          target, Len(target, 64), owner.c(), owner.length, descr.c(), descr.length);
  if (rc != 0) {
    Msg(529, s);
    return 18;
  }
  q->isConverted = verb[25] == 1 ? 1 : 0;
  q->fsId = FsIdAt(verb, 8, kArchQry1Area);
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[12]));
  q->hlPattern = hl.c();
  q->hlLength = hl.length;
  q->llPattern = ll.c();
  q->llLength = ll.length;
  // The bounds of the query start at byte 26 and lie before the description pair at 54.
  rc = node::OpenArchiveQueryBetween(loop, q, verb + 26);
  if (rc != 0) return rc;
  // With nothing to step through, the answer is 2, but the query is still closed and its cache
  // handed back.
  if (q->fsDeleting || q->nextFn == nullptr) {
    imCloseArchiveQuery(q);
    loop->accessCache = q->accessCache;
    return 2;
  }
  bool enhanced = (s->clientCaps[0] & 0x40) != 0;
  int sent = 0, result = 0;
  // The opened query chose the function that fetches its next object.
  while (q->nextFn(q) == 0) {
    Answer a(enhanced ? VERB_ArchQryRespEnhanced1 : VERB_ArchQryResp1, enhanced ? 55 : 51);
    ObjectPart(&a, q->curFsId, static_cast<uint8_t>(SmConvertToNetObjType(q->curObjType)), q->curHlName,
               q->curHlLength, q->curLlName, q->curLlLength, q->curOwner, q->curOwnerLength, q->curObjId);
    if (enhanced) {
      uint32_t w1 = 0, w2 = 0;
      bfCompressRestoreOrder(q->rtrvOrder.bytes, q->curObjId, &w1, &w2);
      SetFour(a.bytes + 25, w1);
      SetFour(a.bytes + 29, w2);
      a.Date(33, q->curInsDate);
      a.Date(40, q->curExpDate);
      a.Put(47, q->curDescription, q->curDescriptionLength);
      a.Put(51, q->curObjInfo, q->curObjInfoLength);
    } else {
      SetFour(a.bytes + 25, GetFour(q->rtrvOrder.bytes));
      a.Date(29, q->curInsDate);
      a.Date(36, q->curExpDate);
      a.Put(43, q->curDescription, q->curDescriptionLength);
      a.Put(47, q->curObjInfo, q->curObjInfoLength);
    }
    if (!Send(s, a.Finish())) {
      result = -1;
      break;
    }
    ++sent;
  }
  imCloseArchiveQuery(q);
  // The cache goes back to the loop before the guard releases the block; the session destroys it
  // at its end.
  loop->accessCache = q->accessCache;
  return QueryEnd(result, sent);
}

int DoAuthDef(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text grantee1, grantee2, corrname, hl, ll;
  if (SmGetVerbLength(verb) < kAuthDef1Area || !Get(verb, 5, kAuthDef1Area, 64, &grantee1) ||
      !Get(verb, 9, kAuthDef1Area, 64, &grantee2) || !Get(verb, 13, kAuthDef1Area, 8, &corrname) ||
      !Get(verb, 17, kAuthDef1Area, 1024, &hl) || !Get(verb, 21, kAuthDef1Area, 512, &ll)) {
    Msg(530, s);
    return 1;
  }
  Wild(&hl);
  Wild(&ll);
  AsciiPattern(&grantee1);
  AsciiPattern(&grantee2);
  ImAuthRuleDef rule{};
  rule.nodeId = s->nodeId;
  // The single byte 250 becomes id 0 and other corrnames are converted as usual: 01 04 names file
  // space 260.
  rule.fsId = corrname.length == 1 && corrname.bytes[0] == kAllFileSpaces ? 0
                                                                          : Convert2FsId(corrname.bytes, corrname.length);
  rule.hlPattern = hl.c();
  rule.hlLength = hl.length;
  rule.llPattern = ll.c();
  rule.llLength = ll.length;
  // The protocol's 10 is rule type 2 and its 11 is type 1; DoAuthQry maps them back. Another value
  // is passed on as 0.
  int type = verb[4] == 10 ? 2 : verb[4] == 11 ? 1 : 0;
  int rc = imDefineAuth(loop->txn, &rule, s->owner, Len(s->owner, 64), type, grantee1.c(), grantee1.length,
                        grantee2.c(), grantee2.length);
  switch (rc) {
    case 0: return 0;
    case IM_DUPLICATE_RULE: return 1;
    // A full log or database answers 1 here instead of 16 or 17; EndTxn would have turned those
    // into 1 as well.
    case IM_LOG_FULL: Msg(526, s); return 1;
    case IM_DB_FULL: Msg(527, s); return 1;
    default: Msg(530, s); return 1;
  }
}

// Apart from the current protocol's AuthDel on purpose: here message 526
// answers 1, not 16.
int DoAuthDel(Zelt* z, unsigned char* verb) { return DeleteOwnAuthRule(z->loop, verb, 1); }

// Lists the rules that OpenOwnAuthQuery finds, one answer each. It needs nothing from the verb
// itself.
int DoAuthQry(Zelt* z, unsigned char*) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  ImAuthQuery* q = OpenOwnAuthQuery(loop);
  if (q == nullptr) return 18;
  int sent = 0, result = 0;
  while (imGetNextAuth(q) == 0) {
    const ImAuthRule& r = q->rule;
    Answer a(VERB_AuthQryResp1, 29);
    SetFour(a.bytes + 4, static_cast<uint32_t>(r.ruleNum));
    a.bytes[8] = r.ruleType == 2 ? 10 : 11;
    // Node and user patterns are held in ASCII and converted; the name patterns below are in the
    // client's character set and get their wildcard codes back.
    a.PutEbcdicPattern(9, r.nodePattern, r.nodePatternLength);
    a.PutEbcdicPattern(13, r.userPattern, r.userPatternLength);
    unsigned char corrname[2];
    // Id 0 goes out as the byte 250, the reverse of what DoAuthDef does.
    if (r.fsId == 0) corrname[0] = kAllFileSpaces;
    else Convert2Corrname(r.fsId, corrname, 1);
    a.Put(17, corrname, 1);
    a.PutPattern(21, r.hlPattern, r.hlLength);
    a.PutPattern(25, r.llPattern, r.llLength);
    if (!Send(s, a.Finish())) {
      result = -1;
      break;
    }
    ++sent;
  }
  CloseOwnAuthQuery(q);
  return QueryEnd(result, sent);
}

// Compares the field as it arrived, without a conversion. DoSpecialQry sends the keyword
// unconverted too.
bool IsCorrnameText(const Text& t) { return t.length == 8 && std::memcmp(t.bytes, "corrname", 8) == 0; }

// Handles a BackIns1 of the corrname type, which carries no object. With the keyword it sets the
// node's next file-space id; otherwise it adds a file space or updates its information.
int DoSpecialIns(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text field, name, corr, info;
  // The fields of a backup insert have other uses here: the pair at 4 is the keyword, 9 the
  // file-space name, 13 its corrname and 25 the information.
  if (SmGetVerbLength(verb) < kBackIns1Area || !Get(verb, 4, kBackIns1Area, 8, &field) ||
      !Get(verb, 9, kBackIns1Area, 1024, &name) || !Get(verb, 13, kBackIns1Area, 8, &corr) ||
      !Get(verb, 25, kBackIns1Area, 512, &info)) {
    Msg(530, s);
    return 1;
  }
  auto failure = [&](int rc) {
    if (rc == IM_LOG_FULL) {
      Msg(526, s);
      return 16;
    }
    if (rc == IM_DB_FULL) {
      Msg(527, s);
      return 17;
    }
    Msg(530, s);
    return 1;
  };
  if (IsCorrnameText(field)) {
    // In this form the new id is in the information field, not in the corrname field.
    int32_t fsId = Convert2FsId(info.bytes, info.length);
    TRACE(TR_SESSION, "Insert Corrname: session %d, corrname converted to FsId %d.\n", Num(s), static_cast<int>(fsId));
    int rc = imSetNextFsIdZelt(loop->txn, s->nodeId, fsId);
    return rc == 0 ? 0 : failure(rc);
  }
  int32_t fsId = Convert2FsId(corr.bytes, corr.length);
  TRACE(TR_SESSION, "Insert Fsinfo: session %d, corrname converted to FsId %d.\n", Num(s), static_cast<int>(fsId));
  int32_t existing = 0;
  int rc = imGetFsId(loop->txn, s->nodeId, name.c(), name.length, &existing);
  if (rc == 0) {
    // The client's corrname must agree with the id already stored under that name. If it did not,
    // the update would reach a different file space.
    if (existing != fsId) {
      OUT_DIAG("Mismatched corrname (%d) and filespace id (%d) for session %d.\n", static_cast<int>(fsId),
               static_cast<int>(existing), Num(s));
      Msg(530, s);
      return 1;
    }
    rc = imUpdateFsInfo(loop->txn, s->nodeId, fsId, info.bytes, info.length);
    if (rc != 0) return failure(rc);
    PackedDate stamp{};
    // Information that begins with a valid date whose year is not zero also marks the backup as
    // complete. A start of 07 D0 (year 2000) does so; 00 00 updates the information alone.
    if (info.length >= 7 && SmConvertFromNetDate(info.bytes, &stamp) == 0 && (info.bytes[0] != 0 || info.bytes[1] != 0)) {
      rc = imUpdateFsBackupComplete(loop->txn, s->nodeId, fsId);
      if (rc != 0) return failure(rc);
    }
    return 0;
  }
  // A new file space gets the id that the client chose, not one assigned here.
  rc = imAddFsZelt(loop->txn, s->nodeId, name.c(), name.length, "", 0, info.bytes, info.length, fsId);
  if (rc == IM_FS_EXISTS) {
    OUT_DIAG("Filespace %.*s already defined for node %s, nodeId %d.\n", static_cast<int>(name.length), name.c(),
             s->nodeName, static_cast<int>(s->nodeId));
    Msg(530, s);
    return 1;
  }
  return rc == 0 ? 0 : failure(rc);
}

// Answers a BackQry1 of the corrname type: the next free corrname for the keyword, otherwise one
// answer for each file space that matches the pattern.
int DoSpecialQry(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  Text node, field, pattern;
  if (SmGetVerbLength(verb) < kBackQry1Area || !Get(verb, 4, kBackQry1Area, 64, &node) ||
      !Get(verb, 8, kBackQry1Area, 8, &field) || !Get(verb, 13, kBackQry1Area, 1024, &pattern)) {
    Msg(530, s);
    return 1;
  }
  int32_t nodeId = 0;
  int rc = TargetNode(s, &node, &nodeId);
  if (rc != 0) return rc;
  bool enhanced = (s->clientCaps[0] & 0x40) != 0;
  // Uses the layout of a backup object's answer, so the offsets depend on the enhanced form just
  // as in DoBackQry.
  auto answer = [&](const char* corrField, int corrLength, const void* hl, int32_t hlLength, const void* ll,
                    int32_t llLength, const void* info, int32_t infoLength) {
    Answer a(enhanced ? VERB_BackQryRespEnhanced1 : VERB_BackQryResp1, enhanced ? 52 : 48);
    a.Put(4, corrField, corrLength);
    a.bytes[8] = kCorrnameType;
    a.Put(9, hl, hlLength);
    a.Put(13, ll, llLength);
    a.Put(17, "", 0);
    // Reported as state 1, the same value that DoBackQry sends for an object without a
    // deactivation date.
    a.bytes[25] = 1;
    // Insert date of year 0, deactivation date of year 65535.
    std::memset(a.bytes + (enhanced ? 34 : 30), 0, 7);
    unsigned char* never = a.bytes + (enhanced ? 41 : 37);
    std::memset(never, 0, 7);
    never[0] = never[1] = 0xFF;
    a.Put(enhanced ? 48 : 44, info, infoLength);
    return Send(s, a.Finish());
  };
  if (IsCorrnameText(field)) {
    // The next corrname is told to the node itself; for another node the answer is 2.
    if (nodeId != s->nodeId) return 2;
    int32_t next = 0;
    rc = imGetNextFsIdZelt(loop->txn, s->nodeId, &next);
    if (rc != 0) {
      Msg(530, s);
      return 1;
    }
    TRACE(TR_SESSION, "Sending next corrname %d for session %d.\n", static_cast<int>(next), Num(s));
    unsigned char corrname[2];
    Convert2Corrname(next, corrname, 2);
    // The corrname travels in the information field, as it does in the matching insert.
    return answer("corrname", 8, "", 0, "", 0, corrname, 2) ? 0 : -1;
  }
  // The pattern is matched against file-space names in the client's character set.
  Wild(&pattern);
  void* query = nullptr;
  if (imOpenFsQuery(loop->txn, nodeId, pattern.c(), pattern.length, &query) != 0) {
    Msg(530, s);
    return 1;
  }
  int sent = 0, result = 0;
  ImFsInfo info{};
  // Another node's file spaces only where one of its access rules names
  // this node and owner.
  while (imGetNextFs(query, &info) == 0) {
    if (nodeId != s->nodeId) {
      int auth = ImTestFsAuth(loop->txn, nodeId, info.fsId, s->nodeName,
                              static_cast<int32_t>(strnlen(s->nodeName, sizeof s->nodeName)), s->owner,
                              static_cast<int32_t>(strnlen(s->owner, sizeof s->owner)));
      // A file space without a rule is left out silently, and the query goes on with the next one.
      if (auth == IM_NO_RULE) continue;
      if (auth != 0) {
        Msg(530, s);
        result = 1;
        break;
      }
    }
    unsigned char corrname[2];
    Convert2Corrname(info.fsId, corrname, 2);
    // The name goes in the first name field and the corrname in the second, with the stored client
    // information behind them.
    if (!answer("fsinfo", 6, info.name, static_cast<int32_t>(strnlen(info.name, sizeof info.name)), corrname, 2,
                info.clientInfo, info.clientInfoLength)) {
      result = -1;
      break;
    }
    ++sent;
  }
  imCloseFsQuery(query);
  return QueryEnd(result, sent);
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

constexpr uint8_t S(int a) { return static_cast<uint8_t>(1u << a); }

// K_OWN verbs are carried out in Dispatch itself. Updates and inserts count towards the
// transaction's limit, and a query is followed by an EndTxn from the server.
enum Kind : uint8_t { K_OWN = 0, K_UPDATE = 1, K_INSERT = 2, K_QUERY = 3 };

struct Row {
  uint32_t code;
  // Bit n allows the verb while loop->state is n.
  uint8_t states;
  uint8_t kind;
  // Gives 0, a reason code, or a negative value when the session can no longer be used; null for
  // K_OWN.
  int (*handler)(Zelt*, unsigned char*);
};

int HandleBackIns(Zelt* z, unsigned char* v) { return DoInsert(z, v, false); }
int HandleArchIns(Zelt* z, unsigned char* v) { return DoInsert(z, v, true); }
int HandleBackRtrv(Zelt* z, unsigned char* v) { return DoRetrieve(z, v, false); }
int HandleArchRtrv(Zelt* z, unsigned char* v) { return DoRetrieve(z, v, true); }

// S(1) | S(2) is 0x06, so a change is accepted in states 1 and 2. Queries list state 1 alone and
// thus have to be the first work of a transaction. SignOff has 0x3F, the states 0 to 5.
const Row kRows[] = {
    {VERB_BeginTxn, S(0), K_OWN, nullptr},
    {VERB_EndTxn, S(1) | S(2) | S(3) | S(4), K_OWN, nullptr},
    {VERB_SignOff, 0x3F, K_OWN, nullptr},
    {VERB_Ping, S(0), K_OWN, nullptr},
    {VERB_ClientFuncMap1, S(0), K_OWN, nullptr},
    {VERB_AuthDef1, S(1) | S(2), K_UPDATE, DoAuthDef},
    {VERB_AuthDel, S(1) | S(2), K_UPDATE, DoAuthDel},
    {VERB_AuthQry, S(1), K_QUERY, DoAuthQry},
    {VERB_ArchQry1, S(1), K_QUERY, DoArchQry},
    {VERB_ArchRtrv1, S(1), K_QUERY, HandleArchRtrv},
    {VERB_BackQry1, S(1), K_QUERY, DoBackQry},
    {VERB_BackRtrv1, S(1), K_QUERY, HandleBackRtrv},
    {VERB_ArchDel1, S(1) | S(2), K_UPDATE, DoArchDel},
    {VERB_ArchIns1, S(1) | S(2), K_INSERT, HandleArchIns},
    {VERB_BackDel1, S(1) | S(2), K_UPDATE, DoBackDel},
    {VERB_BackIns1, S(1) | S(2), K_INSERT, HandleBackIns},
};

// Reads and drops the data that follow an insert, so that the next receive finds a verb.
bool Drain(SessionDescriptor* s) { return SmBeginRecvData(s) == 0 && SmAbsorbData(s, 2) == 0; }

void Refuse(Zelt* z, uint32_t code) {
  RefuseVerb(z->loop->s, code);
  // Setting the state ends the loop even for a caller that does not look at Dispatch's result.
  z->loop->state = ST_END;
}

void BeginTxn(Zelt* z) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  if (tmBeginNamed(__FILE__, __LINE__, &loop->txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
    // The end of the session aborts a transaction that is not null, so a failed begin must leave
    // null here.
    loop->txn = nullptr;
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    loop->state = ST_END;
    return;
  }
  SmSetSessionTxn(s);
  char tsn[TM_TSN_TEXT_SIZE] = {};
  TRACE(TR_SESSION, "Session %d has started txn %s.\n", Num(s), tmPrtTid(loop->txn, tsn));
  LocalDate(&loop->txnDate);
  loop->queue = imCreateUpdateQueue(s->nodeId, s->owner, loop->txn, &loop->txnDate, s);
  loop->objCount = 0;
  // A domain that cannot be opened does not end the session. The reason is kept, later changes are
  // skipped, and the client learns it from the answer to EndTxn.
  loop->reason = OpenDomain(loop);
  // A missing queue is reported when the domain gave no reason of its own.
  if (loop->queue == nullptr && loop->reason == 0) {
    Msg(529, s);
    loop->reason = 18;
  }
  loop->state = ST_TXN_BEGUN;
}

// The order matters: close the retrieve group, finish the pending object, apply the queue, commit,
// and answer last. A reason found at one step skips the later work and turns the commit into an
// abort.
void EndTxn(Zelt* z, const unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  if (z->retrieveGroup) {
    bfEndRetrieveGroup(s->bfSession);
    z->retrieveGroup = 0;
  }
  // A vote of 2 is the client's wish to abort; it replaces a reason noted earlier.
  if (SmGetVerbLength(verb) > 4 && verb[4] == 2) loop->reason = 3;
  if (loop->reason == 0 && loop->objectPending) {
    // The last object's data must be complete before the inventory refers to it.
    loop->reason = DoEndObject(loop);
    loop->objectPending = 0;
  }
  if (loop->reason == 0 && loop->queue != nullptr) loop->reason = node::InventoryResultReason(s, imUpdateInventory(loop->queue, s, nullptr), true);
  // The answer has one unsigned byte for the reason, where -1 would arrive as 255.
  if (loop->reason < 0) loop->reason = 1;
  if (loop->txn != nullptr) {
    if (loop->reason == 0) {
      char tsn[TM_TSN_TEXT_SIZE] = {};
      tmPrtTid(loop->txn, tsn);
      int rc = tmEnd(loop->txn);
      // The commit can still fail after all the work succeeded; the client is then told 1 and not
      // success.
      if (rc == TM_ABORTED) {
        outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
        loop->reason = 1;
      } else if (rc != 0) {
        outMsgf(107, __FILE__, __LINE__, tsn);
        loop->reason = 1;
      }
    } else {
      tmAbort(loop->txn);
    }
  }
  // Cleared so that the end of the session does not abort a transaction that is already finished.
  loop->txn = nullptr;
  loop->objectPending = 0;
  imDestroyUpdateQueue(&loop->queue);
  SmClearSessionTxn(s);
  loop->objCount = -1;
  int reason = loop->reason;
  bool end = false;
  // Codes sent in another form: 16, 17 and 24 become 1, 18 becomes 1 and ends the session, 20
  // becomes 5. The rest go out unchanged, such as 27 from an archive delete.
  if (reason == 16 || reason == 17 || reason == 24) reason = 1;
  else if (reason == 18) reason = 1, end = true;
  else if (reason == 20) reason = 5;
  loop->reason = 0;
  // Byte 4 is the vote, 1 for committed and 2 for aborted, and byte 5 the reason. A full log (16)
  // is therefore answered with 2 and 1.
  unsigned char answer[6] = {0, 6, VERB_EndTxn, SM_VERB_MAGIC, static_cast<unsigned char>(reason == 0 ? 1 : 2),
                             static_cast<unsigned char>(reason)};
  if (!Send(s, answer)) {
    loop->state = ST_END;
    return;
  }
  // The session ends after the answer has gone out, so the client still learns the result of its
  // transaction.
  if (end) {
    Msg(529, s);
    loop->state = ST_END;
    return;
  }
  loop->state = ST_NO_TXN;
}

// One verb; false when the loop ends.
bool Dispatch(Zelt* z, unsigned char* verb) {
  NodeLoop* loop = z->loop;
  SessionDescriptor* s = loop->s;
  // An extended verb gets code 0 here, so its own code is not mistaken for that of a legacy verb.
  uint32_t code = SmIsExtendedVerb(verb) ? 0 : SmGetVerbCode(verb);
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (r.code == code) row = &r;
  // The type is byte 8 in BackIns1 and byte 12 in BackQry1; a length above 12 covers both.
  bool corrnameVerb = (code == VERB_BackIns1 || code == VERB_BackQry1) && SmGetVerbLength(verb) > 12 &&
                      verb[code == VERB_BackIns1 ? 8 : 12] == kCorrnameType;
  uint8_t states = row != nullptr ? row->states : 0;
  // Corrname inserts are accepted in states 1 and 3 and ordinary ones in 1 and 2, so state 1 alone
  // takes both.
  if (code == VERB_BackIns1 && corrnameVerb) states = S(1) | S(3);
  if (row == nullptr || (states & S(loop->state)) == 0) {
    Refuse(z, code);
    return false;
  }
  switch (row->kind) {
    case K_UPDATE:
    case K_INSERT: {
      // Counted before the work, and skipped verbs count too. With a limit of 40, the 41st change
      // aborts the session.
      if (++loop->objCount > s->txnGroupMax) {
        Msg(445, s);
        AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
        loop->state = ST_END;
        return false;
      }
      int next = corrnameVerb ? ST_FS_TXN : ST_TXN_CHANGED;
      // After a failure the client may go on sending changes. They are read and dropped, the state
      // moves on as usual, and the first reason waits for EndTxn.
      if (loop->reason != 0) {
        // An insert whose size cannot be read has its data drained too.
        bool hasData = row->kind == K_INSERT && !corrnameVerb &&
                       (SmGetVerbLength(verb) < 25 || GetFour(verb + 21) != 0);
        if (hasData && !Drain(s)) return false;
        loop->state = next;
        return true;
      }
      int rc = corrnameVerb ? DoSpecialIns(z, verb) : row->handler(z, verb);
      // A negative result of an insert means that the position in the data stream is lost, so no
      // further verb can be read.
      if (rc < 0 && row->kind == K_INSERT) return false;
      loop->reason = rc < 0 ? 1 : rc;
      loop->state = next;
      return true;
    }
    case K_QUERY: {
      int rc = loop->reason;
      if (rc == 0 || code == VERB_ArchRtrv1) rc = corrnameVerb ? DoSpecialQry(z, verb) : row->handler(z, verb);
      if (rc < 0) return false;
      // Kept for the client's EndTxn: any reason but 0 makes EndTxn abort and answer with it.
      loop->reason = rc;
      if (PushEndTxn(s) != 0) return false;
      loop->state = ST_QUERY_DONE;
      return true;
    }
    default: break;
  }
  switch (code) {
    case VERB_BeginTxn: BeginTxn(z); return loop->state != ST_END;
    case VERB_EndTxn: EndTxn(z, verb); return loop->state != ST_END;
    case VERB_Ping: {
      unsigned char answer[4] = {0, 4, VERB_Ping, SM_VERB_MAGIC};
      return Send(s, answer);
    }
    case VERB_ClientFuncMap1:
      // A verb too short to hold the map is ignored, and the capabilities known before stay in
      // force.
      if (SmGetVerbLength(verb) >= 20) std::memcpy(s->clientCaps, verb + 4, SM_CAPABILITY_BYTES);
      return true;
    case VERB_SignOff: loop->state = ST_END; return false;
    default: Refuse(z, code); return false;
  }
}

}  // namespace

// Sets up the loop's context, runs verbs until one of them or the connection ends the session, and
// then gives everything back. The clean-up is shared by all ways out of the loop, so it tests what
// is still held.
void node::SmZeltNodeSession(SessionDescriptor* s) {
  auto* loop = static_cast<NodeLoop*>(PK_ALLOC(sizeof(NodeLoop)));
  if (loop == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "legacy node session", static_cast<int>(sizeof(NodeLoop)));
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    return;
  }
  // The clean-up depends on these zeros: a null transaction, no queue and a domain that is not
  // open mean that there is nothing to release.
  std::memset(loop, 0, sizeof *loop);
  loop->s = s;
  loop->state = ST_NO_TXN;
  // -1 stands for no transaction; BeginTxn sets the count to 0.
  loop->objCount = -1;
  loop->cache.cgId = -1;
  loop->cache.mcId = -1;
  Zelt z{loop, -1, 0};
  if (bfBeginSession(6, &s->bfSession) != 0) {
    s->bfSession = nullptr;
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    // The session does not point to the loop yet, so it can simply be freed.
    PK_FREE(loop);
    return;
  }
  bfSetSessionId(s->bfSession, s->sessNum);
  bfRegisterEventFunc(s->bfSession, SmMediaEvent, s);
  s->nodeCtx = loop;
  // Three things end it: the state ST_END, a receive that yields no verb, and a handler whose
  // stream or answer failed.
  while (loop->state != ST_END) {
    s->dataPending = -1;
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) break;
    if (!Dispatch(&z, verb)) break;
  }
  // What the session still holds is given back from here on.
  smMarkMountsEnding(s);
  // Changes still waiting in the queue are discarded, not applied; EndTxn alone applies them.
  imDestroyUpdateQueue(&loop->queue);
  // The group belongs to the bitfile session and must be closed before that session ends below.
  if (z.retrieveGroup) bfEndRetrieveGroup(s->bfSession);
  // A client that signs off or disappears in the middle of a transaction loses its changes.
  if (loop->txn != nullptr) {
    tmAbort(loop->txn);
    SmClearSessionTxn(s);
    loop->txn = nullptr;
  }
  ImDestroyAuthCache(&loop->accessCache);
  if (loop->domainOpen) pmCloseDomain(loop->domain);
  bfEndSession(s->bfSession);
  s->bfSession = nullptr;
  PkTime now;
  pkGetTime(&now);
  int32_t duration = pkSubTime(&now, &s->sessStart);
  node::WriteSessionAccounting(s, duration, false);
  // The record above is written for any ending, the node's figures just for a termination reason
  // up to SESS_TERM_CANCELLED.
  if (s->termReason <= SESS_TERM_CANCELLED)
    admSetNodeAcnt(s->nodeName, s->commMethod, s->bytesReceived, s->bytesSent, duration,
                   static_cast<int32_t>(s->idleWaitMs), static_cast<int32_t>(s->commWaitMs),
                   static_cast<int32_t>(s->mediaWaitMs), s->aggregateSize, 0, 0, HiLo64{});
  // Cleared before the block is freed, so that the session does not keep a pointer to freed
  // memory.
  s->nodeCtx = nullptr;
  PK_FREE(loop);
}
