// The archive verbs of a client node session: ArchIns (an archive copy with
// its data and its ArchInsNorm header), ArchInsNorm (a server peer's copy
// with the header it sends), ArchMigr (a copy from a space-managed copy's
// stored data), ArchRename, ArchUpd, ArchDel and VirtVolDel. See
// node/README.md ("Archive verbs").
#include <cstring>
#include <string>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_access.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/verb_fields.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using namespace verbs;

namespace {

constexpr uint32_t kHlMax = 1024, kLlMax = 512, kOwnerMax = 64, kInfoMax = 512, kDescrMax = 255, kExtMax = 64;
constexpr uint32_t kArchInsVar = 47, kArchMigrVar = 43, kArchRenameVar = 42, kArchUpdVar = 26;
constexpr int kPoolNameSize = 30 + 1;

int BadVerb(const SessionDescriptor* s, const char* what) {
  OUT_DIAG("Session %d: %s verb with a field outside the verb.~", Num(s), what);
  return 39;
}

int32_t ArchiveClusterKey(int32_t fsId) {
  return static_cast<uint32_t>(fsId) <= 0x3FFFFFFEu ? static_cast<int32_t>(static_cast<uint32_t>(fsId) | 0x40000000u)
                                                     : 0;
}

uint8_t Cap8(const SessionDescriptor* s) { return (s->clientCaps[1] & 0x80) != 0 ? 1 : 0; }

int HeaderPending(NodeLoop* loop) {
  if (loop->s->objectHeaderSize != 0 || loop->s->pushedVerb != 0) {
    OUT_DIAG("Invalid Object Header State in Archive operation for session %d.~", Num(loop->s));
    return 1;
  }
  return 0;
}

void CountArchived(SessionDescriptor* s) {
  UnderSessionMutex([&] {
    s->archiveInsCount++;
    s->archiveInsBytes = Add64(s->archiveInsBytes, s->objectBytes);
    s->objectBytes = HiLo64{};
  });
}

// The storage pool an archive copy group sends new objects to: false after
// message 501.
bool ArchiveDestination(NodeLoop* loop, int32_t mcId, int32_t cgId, char* pool) {
  if (pmGetDestination(loop->domain, mcId, cgId, 2, pool) == 0) return true;
  SessMsg(501, loop->s);
  return false;
}

// An archive insert queued (`rc` the queue's answer): counted and its verb
// joined to the batch.
int ArchiveQueued(int rc, const unsigned char* verb, SessionDescriptor* s) {
  if (rc != 0) return QueueResult(rc);
  CountArchived(s);
  return QueueInBatch(verb, s);
}

// The fields of the insert verbs that ArchIns and ArchMigr share (names at
// 9 and 13, owner 25, description 29, object information 33).
struct ArchFields {
  Text hl, ll, owner, descr, info;
};
bool ArchFieldsOf(const unsigned char* verb, uint32_t area, ArchFields* f) {
  return SmGetVerbLength(verb) >= area && TextAt(verb, area, 9, kHlMax, &f->hl) &&
         TextAt(verb, area, 13, kLlMax, &f->ll) && TextAt(verb, area, 25, kOwnerMax, &f->owner) &&
         TextAt(verb, area, 29, kDescrMax, &f->descr) && TextAt(verb, area, 33, kInfoMax, &f->info);
}

InvObjDesc KeyOf(const SessionDescriptor* s, int32_t fsId, uint8_t netType, Text hl, Text ll, int32_t cgId) {
  InvObjDesc key{};
  key.nodeId = s->nodeId;
  key.fsId = fsId;
  key.objType = static_cast<uint8_t>(SmConvertFromNetObjType(netType));
  key.hlName = hl.bytes;
  key.hlLength = hl.length;
  key.llName = ll.bytes;
  key.llLength = ll.length;
  key.cgId = cgId;
  return key;
}

void LayText(unsigned char* out, uint16_t position, const void* bytes, uint32_t length, uint32_t* used) {
  SetTwo(out + position, *used);
  SetTwo(out + position + 2, length);
  if (length > 0) std::memcpy(out + NH_FIXED_146 + *used, bytes, length);
  *used += length;
}

// Lays the ArchInsNorm of an ArchIns in the normalized buffer, reusing the
// names fetched for the previous object of the same form: 0 and the
// length, or 1 or 20.
int BuildArchiveHeader(NodeLoop* loop, const unsigned char* verb, const ArchFields& f, uint32_t* length) {
  SessionDescriptor* s = loop->s;
  HeaderCache& c = loop->cache;
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  auto cgId = static_cast<int32_t>(GetFour(verb + 17));
  auto mcId = static_cast<int32_t>(GetFour(verb + 21));
  if (RefreshHeaderDomain(loop, NH_ARCHINSNORM, nullptr) != 0) return 1;
  bool fetch = c.cgId != cgId;
  if (fetch) {
    if (pmGetCacheCgName(loop->domain, mcId, cgId, 2, c.cgName) != 0) {
      c.cgId = -1;
      OUT_DIAG("Error obtaining copy group name for ID %d during Session %d.~", cgId, Num(s));
      return 1;
    }
    c.cgId = cgId;
    ++c.lookups;
  }
  if (int rc = FetchHeaderNames(loop, fetch, mcId, fsId); rc != 0) return rc;
  unsigned char* h = loop->normBuf;
  std::memset(h, 0, NH_FIXED_146);
  uint32_t used = 0;
  auto lay = [&](uint16_t position, const char* text, uint32_t n) { LayText(h, position, text, n, &used); };
  auto str = [](const char* text) { return static_cast<uint32_t>(std::strlen(text)); };
  lay(5, s->nodeName, str(s->nodeName));
  lay(9, s->platform, str(s->platform));
  lay(13, c.domain, str(c.domain));
  lay(30, c.cgName, str(c.cgName));
  lay(34, c.mcName, str(c.mcName));
  lay(17, c.fsName, str(c.fsName));
  lay(22, f.hl.bytes, static_cast<uint32_t>(f.hl.length));
  lay(26, f.ll.bytes, static_cast<uint32_t>(f.ll.length));
  lay(38, f.owner.bytes, static_cast<uint32_t>(f.owner.length));
  lay(42, f.descr.bytes, static_cast<uint32_t>(f.descr.length));
  lay(46, f.info.bytes, static_cast<uint32_t>(f.info.length));
  if (NH_FIXED_146 + used > NH_MAX_146) {
    SessMsg(530, s);
    return 1;
  }
  h[2] = NH_ARCHINSNORM;
  h[3] = SM_VERB_MAGIC;
  h[21] = verb[8];
  SetFour(h + 50, GetFour(verb + 37));
  SetFour(h + 54, GetFour(verb + 41));
  SmConvertToNetDate(loop->txnDate, h + 58);
  h[65] = verb[45];
  h[66] = verb[46];
  SetTwo(h, NH_FIXED_146 + used);
  *length = NH_FIXED_146 + used;
  return 0;
}

int NormalizedBuffer(NodeLoop* loop) {
  if (loop->normBuf != nullptr) return 0;
  loop->normBuf = AllocateNormalizedBuffer();
  if (loop->normBuf != nullptr) return 0;
  SessMsg(529, loop->s);
  return 18;
}

uint64_t Aggregate(const SessionDescriptor* s) {
  return (static_cast<uint64_t>(s->aggregateSize.hi) << 32) | s->aggregateSize.lo;
}

// The archive copy `objId` belongs to the session's node (and owner, for a
// session with an owner name): 0; 2 when there is no such copy; 27 when it
// is another node's or owner's.
int OwnArchiveCopy(NodeLoop* loop, uint64_t objId) {
  SessionDescriptor* s = loop->s;
  auto ownerLength = static_cast<int32_t>(strnlen(s->owner, kOwnerMax));
  AccessRuleCache* none = nullptr;
  int access = imRetrieveArchive(loop->txn, objId, s->nodeId, s->nodeName, s->owner, ownerLength, &none);
  ImDestroyAuthCache(&none);
  if (access == IM_NOT_FOUND) return 2;
  int copyType = 0;
  char nodeName[65] = {};
  if ((access != 0 && access != IM_NO_DATA) ||
      imResolveObject(loop->txn, objId, &copyType, nodeName, nullptr, nullptr, nullptr, 1, nullptr) != 0 ||
      copyType != 2 || std::strcmp(nodeName, s->nodeName) != 0)
    return 27;
  return 0;
}

// The node may delete its archive copies: 0, 27, or 1 when its attributes
// cannot be read.
int ArchiveDeleteAllowed(NodeLoop* loop) {
  NodeAttributes attrs{};
  if (admGetNodeAttrs(loop->txn, loop->s->nodeName, &attrs) != 0) return 1;
  return attrs.archiveDelete == 1 ? 0 : 27;
}

int UpdateResult(const SessionDescriptor* s, int rc) {
  switch (rc) {
    case 0: return 0;
    case IM_FS_NOT_DEFINED:
    case IM_NOT_FOUND: return 2;
    case IM_NO_MEMORY: return 18;
    case IM_LOG_FULL: SessMsg(526, s); return 16;
    case IM_DB_FULL: SessMsg(527, s); return 17;
    case IM_NOT_OWNER: return 27;
    default: SessMsg(530, s); return 1;
  }
}

}  // namespace

int DoArchIns(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  ArchFields f{};
  if (SmGetVerbLength(verb) < kArchInsVar || !ArchFieldsOf(verb, kArchInsVar, &f)) {
    // The data follow all the same: the size is read only when it lies in
    // the verb.
    uint64_t size = SmGetVerbLength(verb) >= 45 ? Id64(verb + 37) : 0;
    return FailBeforeData(loop, size, BadVerb(s, "ArchIns"));
  }
  uint64_t size = Id64(verb + 37);
  bool selfDescribe = SelfDescribing();
  int rc;
  if (selfDescribe && (rc = NormalizedBuffer(loop)) != 0) return FailBeforeData(loop, size, rc);
  uint32_t headerLength = 0;
  if (selfDescribe && size != 0) {
    if ((rc = HeaderPending(loop)) != 0) return FailBeforeData(loop, size, rc);
    if ((rc = BuildArchiveHeader(loop, verb, f, &headerLength)) != 0) return FailBeforeData(loop, size, rc);
    if ((rc = PushNormalizedHeader(loop, headerLength, "Cannot push Normalized Archive Insert Verb.~")) != 0)
      return FailBeforeData(loop, size, rc);
  }
  uint64_t objId = 0;
  if ((rc = AssignObjId(s, &objId)) != 0) return FailBeforeData(loop, size, rc);
  s->objectBytes = HiLo64{};
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  auto cgId = static_cast<int32_t>(GetFour(verb + 17));
  auto mcId = static_cast<int32_t>(GetFour(verb + 21));
  if (size != 0) {
    char pool[kPoolNameSize] = {};
    if (!ArchiveDestination(loop, mcId, cgId, pool)) return FailBeforeData(loop, size, 24);
    uint64_t estimate = size > Aggregate(s) ? size : Aggregate(s);
    loop->objectPending = 1;
    rc = CreateBitfile(loop, objId, s->nodeId, ArchiveClusterKey(fsId), pool, estimate, size, verb[46], 0);
    if (rc != 0) return rc;
  }
  InvObjDesc key = KeyOf(s, fsId, verb[8], f.hl, f.ll, cgId);
  uint8_t flag = Cap8(s) != 0 && loop->txnOption == 0 ? 1 : 0;
  rc = imQueueArchiveInsert(loop->queue, &key, objId, loop->domain, size, f.owner.bytes, f.owner.length, f.info.bytes,
                            f.info.length, f.descr.bytes, f.descr.length, mcId, static_cast<uint16_t>(headerLength), 0,
                            flag);
  return ArchiveQueued(rc, verb, s);
}

int DoArchInsNorm(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  uint64_t size = length >= 58 ? Id64(verb + 50) : 0;
  Text fs{}, hl{}, ll{}, cg{}, mc{}, owner{}, descr{}, info{};
  if (length < NH_FIXED_146 || !TextAt(verb, NH_FIXED_146, 17, 1024, &fs) ||
      !TextAt(verb, NH_FIXED_146, 22, kHlMax, &hl) || !TextAt(verb, NH_FIXED_146, 26, kLlMax, &ll) ||
      !TextAt(verb, NH_FIXED_146, 30, 30, &cg) || !TextAt(verb, NH_FIXED_146, 34, 30, &mc) ||
      !TextAt(verb, NH_FIXED_146, 38, kOwnerMax, &owner) || !TextAt(verb, NH_FIXED_146, 42, kDescrMax, &descr) ||
      !TextAt(verb, NH_FIXED_146, 46, kInfoMax, &info))
    return FailBeforeData(loop, size, BadVerb(s, "ArchInsNorm"));
  // The names are copied before the verb is pushed back.
  std::string fsName(fs.bytes, static_cast<size_t>(fs.length)), cgName(cg.bytes, static_cast<size_t>(cg.length));
  std::string mcName(mc.bytes, static_cast<size_t>(mc.length));
  std::string hlText(hl.bytes, static_cast<size_t>(hl.length)), llText(ll.bytes, static_cast<size_t>(ll.length));
  std::string ownerText(owner.bytes, static_cast<size_t>(owner.length));
  std::string descrText(descr.bytes, static_cast<size_t>(descr.length));
  std::string infoText(info.bytes, static_cast<size_t>(info.length));
  uint8_t netType = verb[21], mountWait = verb[66];
  uint32_t headerLength = 0;
  int rc;
  if (size != 0) {
    if ((rc = HeaderPending(loop)) != 0) return FailBeforeData(loop, size, rc);
    headerLength = length;
    UnderSessionMutex([&] { s->objectHeaderSize = static_cast<int16_t>(length); });
    if (SmPushVerb(s, verb) != 0) {
      OUT_DIAG("Cannot push Normalized Archive Insert Verb.~");
      return FailBeforeData(loop, size, 1);
    }
  }
  int32_t mcId = 0, cgId = 0, fsId = 0;
  if (pmGetMcId(loop->txn, mcName.c_str(), &mcId) != 0) {
    OUT_DIAG("Error obtaining management class ID for %s during Session %d.~", mcName.c_str(), Num(s));
    return FailBeforeData(loop, size, 1);
  }
  if (pmGetCgId(loop->txn, cgName.c_str(), &cgId) != 0) {
    OUT_DIAG("Error obtaining Copy Group ID for %s during Session %d.~", cgName.c_str(), Num(s));
    return FailBeforeData(loop, size, 1);
  }
  if (imGetFsId(loop->txn, s->nodeId, fsName.data(), static_cast<int32_t>(fsName.size()), &fsId) != 0) {
    OUT_DIAG("Error obtaining filespace ID for %.*s during Session %d.~", static_cast<int>(fsName.size()),
             fsName.c_str(), Num(s));
    return FailBeforeData(loop, size, 1);
  }
  uint64_t objId = 0;
  if ((rc = AssignObjId(s, &objId)) != 0) return FailBeforeData(loop, size, rc);
  s->objectBytes = HiLo64{};
  if (size != 0) {
    char pool[kPoolNameSize] = {};
    if (!ArchiveDestination(loop, mcId, cgId, pool)) return FailBeforeData(loop, size, 24);
    loop->objectPending = 1;
    rc = CreateBitfile(loop, objId, s->nodeId, ArchiveClusterKey(fsId), pool, size, size, mountWait, 0);
    if (rc != 0) return rc;
  }
  Text h{hlText.data(), static_cast<int32_t>(hlText.size())}, l{llText.data(), static_cast<int32_t>(llText.size())};
  InvObjDesc key = KeyOf(s, fsId, netType, h, l, cgId);
  rc = imQueueArchiveInsert(loop->queue, &key, objId, loop->domain, size, ownerText.data(),
                            static_cast<int32_t>(ownerText.size()), infoText.data(),
                            static_cast<int32_t>(infoText.size()), descrText.data(),
                            static_cast<int32_t>(descrText.size()), mcId, static_cast<uint16_t>(headerLength), 0,
                            Cap8(s));
  return ArchiveQueued(rc, verb, s);
}

int DoArchMigr(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  ArchFields f{};
  Text extId{};
  if (SmGetVerbLength(verb) < kArchMigrVar || !ArchFieldsOf(verb, kArchMigrVar, &f) ||
      !TextAt(verb, kArchMigrVar, 37, kExtMax, &extId))
    return BadVerb(s, "ArchMigr");
  uint64_t copyId = 0;
  HiLo64 source{}, size{};
  int32_t headerLength = 0;
  int rc = MigratedCopy(loop, extId, &copyId, &source);
  if (rc != 0) return rc;
  if (imGetObjectSize(s, source, &size, &headerLength) != 0) return 1;
  uint64_t objId = 0;
  if ((rc = AssignObjId(s, &objId)) != 0) return rc;
  s->objectBytes = HiLo64{};
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  auto cgId = static_cast<int32_t>(GetFour(verb + 17));
  auto mcId = static_cast<int32_t>(GetFour(verb + 21));
  char pool[kPoolNameSize] = {};
  if (!ArchiveDestination(loop, mcId, cgId, pool)) return 24;
  HiLo64 target{static_cast<uint32_t>(objId), static_cast<uint32_t>(objId >> 32)};
  rc = bfClone(s->bfSession, loop->txn, source, target, s->nodeId, 0, pool, MountWaitMode(loop, pool, verb[42]));
  if (rc != 0) return MapCloneResult(loop, rc, pool, "ArchMigr", copyId);
  InvObjDesc key = KeyOf(s, fsId, verb[8], f.hl, f.ll, cgId);
  uint64_t bytes = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  rc = imQueueArchiveInsert(loop->queue, &key, objId, loop->domain, bytes, f.owner.bytes, f.owner.length, f.info.bytes,
                            f.info.length, f.descr.bytes, f.descr.length, mcId, static_cast<uint16_t>(headerLength), 0,
                            Cap8(s));
  return ArchiveQueued(rc, verb, s);
}

int DoArchRename(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text newHl{}, newLl{};
  if (SmGetVerbLength(verb) < kArchRenameVar || !TextAt(verb, kArchRenameVar, 18, kHlMax, &newHl) ||
      !TextAt(verb, kArchRenameVar, 22, kLlMax, &newLl))
    return BadVerb(s, "ArchRename");
  uint64_t objId = Id64(verb + 10);
  InvObjDesc key = KeyOf(s, static_cast<int32_t>(GetFour(verb + 5)), verb[9], newHl, newLl, 0);
  std::string hl(newHl.bytes, static_cast<size_t>(newHl.length)), ll(newLl.bytes, static_cast<size_t>(newLl.length));
  TRACE(TR_SESSION, "renaming archive type(%x:%x) object(%x.%x) to\nnewHl(%s) newLl(%s)\n", verb[9], key.objType,
        static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), hl.c_str(), ll.c_str());
  int rc = OwnArchiveCopy(loop, objId);
  if (rc != 0) return rc;
  rc = imQueueArchiveRename(loop->queue, objId, &key);
  if (rc != 0) return QueueResult(rc);
  return QueueInBatch(verb, s);
}

int DoArchUpd(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text owner{}, info{}, descr{};
  if (SmGetVerbLength(verb) < kArchUpdVar || !TextAt(verb, kArchUpdVar, 14, kOwnerMax, &owner) ||
      !TextAt(verb, kArchUpdVar, 18, kInfoMax, &info) || !TextAt(verb, kArchUpdVar, 22, kDescrMax, &descr))
    return BadVerb(s, "ArchUpd");
  uint64_t objId = Id64(verb + 4);
  uint32_t flags = GetTwo(verb + 12);
  auto ownerLength = static_cast<int32_t>(strnlen(s->owner, kOwnerMax));
  int rc = 0;
  if (flags & 0x1) rc = imUpdateArchiveOwner(loop->txn, objId, owner.bytes, owner.length, s->nodeId, s->owner,
                                             ownerLength);
  if (rc == 0 && (flags & 0x2)) {
    // A server node's object information carries the date of the change in
    // bytes 34 to 40, when it is long enough to hold them.
    if (NodeType(s) == 4 && info.length >= 41) {
      auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(info.bytes));
      if (bytes[10] == 1) {
        PackedDate now;
        LocalDate(&now);
        SmConvertToNetDate(now, bytes + 34);
      } else {
        std::memset(bytes + 34, 0, 7);
      }
    }
    rc = imUpdateArchiveObjInfo(loop->txn, objId, info.bytes, info.length, s->nodeId, s->owner, ownerLength);
  }
  if (rc == 0 && (flags & 0x4))
    rc = imUpdateArchiveDescr(loop->txn, objId, descr.bytes, descr.length, s->nodeId, s->owner, ownerLength);
  if (rc == 0 && (flags & 0x8)) rc = imQueueArchiveUpdInsDate(loop->queue, objId);
  if (rc != 0) return UpdateResult(s, rc);
  return (flags & 0x8) != 0 ? QueueInBatch(verb, s) : 0;
}

int DoArchDel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  if (SmGetVerbLength(verb) < 12) return BadVerb(s, "ArchDel");
  int rc = ArchiveDeleteAllowed(loop);
  if (rc != 0) return rc;
  uint64_t objId = Id64(verb + 4);
  if ((rc = OwnArchiveCopy(loop, objId)) != 0) return rc;
  rc = imQueueArchiveObjectDelete(loop->queue, objId);
  if (rc != 0) return QueueResult(rc);
  // The database server takes the copy's id from the client's verb.
  return QueueInBatch(verb, s);
}

int DoVirtVolDel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  if (length < 8) return BadVerb(s, "VirtVolDel");
  uint32_t offset = GetTwo(verb + 4), listLength = GetTwo(verb + 6);
  if (8ull + offset + listLength > length) return BadVerb(s, "VirtVolDel");
  int rc = ArchiveDeleteAllowed(loop);
  if (rc != 0) return rc;
  for (uint32_t at = 0; at + 8 <= listLength; at += 8) {
    uint64_t objId = Id64(verb + 8 + offset + at);
    auto high = static_cast<int>(objId >> 32), low = static_cast<int>(objId);
    // Only the node's own copies are deleted; any other id is as unknown.
    if (OwnArchiveCopy(loop, objId) != 0) {
      OUT_DIAG("Object %d.%d is not defined.~", high, low);
      continue;
    }
    int count = 0, committed = 0;
    rc = imDeleteObject(&loop->txn, objId, 0, 0, &count, 0, &committed);
    if (rc == 0) continue;
    if (rc == IM_NOT_FOUND) {
      OUT_DIAG("Object %d.%d is not defined.~", high, low);
      continue;
    }
    if (rc == IM_LOG_FULL) {
      SessMsg(526, s);
      return 16;
    }
    if (rc == IM_DB_FULL) {
      SessMsg(527, s);
      return 17;
    }
    SessMsg(530, s);
    return 1;
  }
  return 0;
}

}  // namespace node
