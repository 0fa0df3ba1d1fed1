// Changes to stored backup versions and backup groups: BackDel, BackRebind,
// BackUpd, BackUpdAttr, BackRename, BackRenameEnhanced (rename or merge),
// BackMigr (a backup version from a space-managed copy's stored data) and
// the group handler's leader, ASSIGNTO and REMOVE. Each change is queued on
// the transaction's update queue and the client's verb joins the batch for
// the database server; both take effect when the transaction commits. See
// node/README.md ("Backup changes and groups").
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_spacemg.h"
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

constexpr uint32_t kHlMax = 1024, kLlMax = 512, kOwnerMax = 64, kInfoMax = 512, kExtMax = 64;
constexpr int kPoolNameSize = 30 + 1;

// The key of the version a change verb names (names at 9 and 13, the
// copy-group id at 17 unless `cgAt` is 0): false when a field leaves the
// verb.
bool KeyOf(const SessionDescriptor* s, const unsigned char* verb, uint32_t area, uint32_t fsAt, uint32_t typeAt,
           uint32_t hlAt, uint32_t llAt, uint32_t cgAt, InvObjDesc* key) {
  // Starts from zeros so that the fields not set here, such as the group and token fields that an
  // insert fills in, stay zero and null.
  std::memset(key, 0, sizeof *key);
  // The last fixed field read here is four bytes long. With the copy-group id at 17 the verb needs
  // 21 bytes; without one and with the second name at 13 it needs 17. The test below also requires
  // the verb to reach `area`, so a handler may read its other fixed fields below `area` once this
  // returns true.
  uint32_t needed = (cgAt != 0 ? cgAt : llAt) + 4;
  if (SmGetVerbLength(verb) < needed || SmGetVerbLength(verb) < area) return false;
  Text hl{}, ll{};
  if (!TextAt(verb, area, hlAt, kHlMax, &hl) || !TextAt(verb, area, llAt, kLlMax, &ll)) return false;
  key->nodeId = s->nodeId;
  key->fsId = static_cast<int32_t>(GetFour(verb + fsAt));
  key->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[typeAt]));
  // The key takes pointers and lengths, not copies of the names. The name bytes must stay in place
  // until the change is queued, and they are to be read by length, not up to a terminator.
  key->hlName = hl.bytes;
  key->hlLength = hl.length;
  key->llName = ll.bytes;
  key->llLength = ll.length;
  key->cgId = cgAt != 0 ? static_cast<int32_t>(GetFour(verb + cgAt)) : 0;
  return true;
}

// Logs the verb by name and gives 39, the same result that the group changes and
// BackRenameEnhanced return for a count or a combination they refuse.
int BadVerb(const SessionDescriptor* s, const char* what) {
  OUT_DIAG("Session %d: %s verb with a field outside the verb.~", Num(s), what);
  return 39;
}

// Queued: the verb joins the batch.
int Queued(int rc, const unsigned char* verb, SessionDescriptor* s) {
  // The order matters: the verb joins the batch only once the local queue has accepted the change,
  // so a change that failed to queue is not passed on to the database server.
  if (rc != 0) return QueueResult(rc);
  return QueueInBatch(verb, s);
}

// The leader and every member of a group change must be backup versions of
// the session's node in the leader's file space: 0, 237, or 1 when the
// catalogue could not be read.
int CheckGroupObjects(NodeLoop* loop, uint64_t leader, const std::vector<uint64_t>& members) {
  SessionDescriptor* s = loop->s;
  imTxnDesc* d = loop->txn != nullptr ? ImParticipate(loop->txn) : nullptr;
  if (d == nullptr) return 1;
  // Set by the leader's check and read by the members' checks, so the leader has to be checked
  // first.
  int32_t groupFs = 0;
  auto check = [&](uint64_t id, bool isLeader) {
    int copyType = 0;
    int32_t resolvedFs = 0;
    int rc = imResolveObject(loop->txn, id, &copyType, nullptr, nullptr, nullptr, nullptr, 0, &resolvedFs);
    // An object that is not found gives 237, while another failure of the lookup gives 1, so a
    // catalogue problem is not reported as a wrong member.
    if (rc == IM_NOT_FOUND) return 237;
    if (rc != 0) return 1;
    int32_t nodeId = 0, fsId = 0;
    rc = ImGetNodeAndFsId(d, id, &nodeId, &fsId);
    if (rc == IM_NOT_FOUND || rc == IM_FS_NOT_DEFINED) return 237;
    if (rc != 0) return 1;
    // The leader defines the file space, so its own file-space comparison below holds by
    // construction; its copy type and its node are still tested.
    if (isLeader) groupFs = fsId;
    if (copyType != 1 || nodeId != s->nodeId || fsId != groupFs) {
      OUT_DIAG("Session %d for node %s: object %u.%u is not a backup object of the node's group file space.~", Num(s),
               s->nodeName, static_cast<unsigned>(id >> 32), static_cast<unsigned>(id));
      return 237;
    }
    return 0;
  };
  int rc = check(leader, true);
  // Stops at the first failure and returns that result. With a leader in file space 3 and members
  // in 3, 4 and 3, the second member gives 237 and the third is not looked up.
  for (size_t i = 0; rc == 0 && i < members.size(); ++i) rc = check(members[i], false);
  return rc;
}

// Common body of ASSIGNTO and REMOVE: proves that the id list lies within the verb, copies the ids
// out, checks every object against the leader, and only then queues the whole change as one entry.
int GroupChange(NodeLoop* loop, unsigned char* verb, bool assign) {
  SessionDescriptor* s = loop->s;
  const char* action = assign ? "ASSIGNTO" : "REMOVE";
  uint32_t length = SmGetVerbLength(verb);
  // The last field needed before the list is the two-byte length at 30, so 32 bytes must be
  // present before the count, offset and length are read. The count is not known yet, hence the 0
  // in the trace.
  if (length < 32) {
    TRACE(TR_GROUP, "Count %d exceeds verb size for GroupHandler verb %s action.\n", 0, action);
    return 39;
  }
  int32_t count = static_cast<int32_t>(GetFour(verb + 24));
  // Must come before the size arithmetic: a negative count cast to 64 bits would turn into a huge
  // number.
  if (count < 0) {
    TRACE(TR_GROUP, "Invalid count for group %s action in GroupHandler Verb.\n ", action);
    return 39;
  }
  uint32_t listOffset = GetTwo(verb + 28), listLength = GetTwo(verb + 30);
  // The list data start at byte 47 and each id takes 8 bytes. The sums are done in 64 bits so that
  // a large count cannot wrap. Two members at list offset 4 need 47 + 4 + 16 = 67 bytes and a list
  // length of at least 16. As the list length is a two-byte field, at most 8191 ids pass.
  uint64_t needed = 47 + 8ull * static_cast<uint64_t>(count);
  if (length < needed || listLength < 8ull * static_cast<uint64_t>(count) ||
      (count > 0 && 47ull + listOffset + 8ull * static_cast<uint64_t>(count) > length)) {
    TRACE(TR_GROUP, "Count %d exceeds verb size for GroupHandler verb %s action.\n", count, action);
    return 39;
  }
  std::vector<uint64_t> members;
  // An allocation failure becomes 18, the result QueueResult also gives for lack of memory,
  // instead of an exception leaving the handler.
  try {
    members.resize(static_cast<size_t>(count));
  } catch (...) {
    return 18;
  }
  for (int32_t i = 0; i < count; ++i) members[static_cast<size_t>(i)] = Id64(verb + 47 + listOffset + 8u * i);
  uint8_t type = static_cast<uint8_t>(SmConvertFromNetGroupType(verb[14]));
  uint64_t leader = Id64(verb + 16);
  // Nothing is queued unless the leader and all members pass, so a group change is not applied to
  // part of its list.
  int rc = CheckGroupObjects(loop, leader, members);
  if (rc != 0) return rc;
  auto ownerLength = static_cast<int32_t>(std::strlen(s->owner));
  rc = assign ? imQueueBackupGroupAssign(loop->queue, s->nodeId, s->owner, ownerLength, type, leader, count,
                                         members.data())
              : imQueueBackupGroupRemove(loop->queue, s->nodeId, s->owner, ownerLength, type, leader, count,
                                         members.data());
  return Queued(rc, verb, s);
}

}  // namespace

// The layout shared by most handlers here: file space at 4, object type at 8, the two names at 9
// and 13, copy-group id at 17. The variable data begin at 21 for this verb and later for verbs
// with more fixed fields.
int DoBackDel(NodeLoop* loop, unsigned char* verb) {
  InvObjDesc key;
  if (!KeyOf(loop->s, verb, 21, 4, 8, 9, 13, 17, &key)) return BadVerb(loop->s, "BackDel");
  return Queued(imQueueBackupDelete(loop->queue, &key, loop->domain), verb, loop->s);
}

int DoBackRebind(NodeLoop* loop, unsigned char* verb) {
  InvObjDesc key;
  if (!KeyOf(loop->s, verb, 25, 4, 8, 9, 13, 17, &key) || SmGetVerbLength(verb) < 25)
    return BadVerb(loop->s, "BackRebind");
  // The new management class id fills bytes 21 to 24, which is why this verb's variable data begin
  // at 25.
  auto mcId = static_cast<int32_t>(GetFour(verb + 21));
  return Queued(imQueueBackupRebind(loop->queue, &key, loop->domain, mcId), verb, loop->s);
}

int DoBackUpd(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  InvObjDesc key;
  Text owner{}, info{};
  if (!KeyOf(s, verb, 31, 4, 8, 9, 13, 17, &key) || SmGetVerbLength(verb) < 31 ||
      !TextAt(verb, 31, 23, kOwnerMax, &owner) || !TextAt(verb, 31, 27, kInfoMax, &info))
    return BadVerb(s, "BackUpd");
  uint32_t flags = GetTwo(verb + 21);
  int rc;
  // One change is queued per verb and the owner bit is tested first, so flags of 3 queue the owner
  // only. With neither bit set the result is 0, and the verb does not join the batch.
  if (flags & 0x1)
    rc = imQueueBackupUpdOwner(loop->queue, &key, owner.bytes, owner.length);
  else if (flags & 0x2)
    rc = imQueueBackupUpdObjInfo(loop->queue, &key, info.bytes, info.length);
  else
    return 0;
  return Queued(rc, verb, s);
}

int DoBackUpdAttr(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  InvObjDesc key;
  Text info{}, owner{}, extId{}, token{};
  // All four text fields are checked whatever the flags say, so a field that leaves the verb fails
  // it even when its bit is off.
  if (!KeyOf(s, verb, 43, 4, 8, 9, 13, 17, &key) || SmGetVerbLength(verb) < 43 ||
      !TextAt(verb, 43, 23, kInfoMax, &info) || !TextAt(verb, 43, 31, kOwnerMax, &owner) ||
      !TextAt(verb, 43, 35, kExtMax, &extId) || !TextAt(verb, 43, 39, kExtMax, &token))
    return BadVerb(s, "BackUpdAttr");
  uint32_t flags = GetTwo(verb + 21);
  uint32_t attr = GetFour(verb + 27);
  // A text whose bit is off is replaced by an empty one. The attribute number goes by pointer
  // instead, null when bit 0x4 is off, so that a value of 0 can still be set. Flags of 0x5 pass
  // the owner and the attribute, with the other three texts empty.
  auto pick = [flags](uint32_t bit, Text t) { return (flags & bit) != 0 ? t : Text{"", 0}; };
  Text i = pick(0x2, info), o = pick(0x1, owner), e = pick(0x8, extId), t = pick(0x10, token);
  int rc = imQueueBackupUpdAttr(loop->queue, &key, (flags & 0x4) != 0 ? &attr : nullptr, o.bytes, o.length, i.bytes,
                                i.length, e.bytes, e.length, t.bytes, t.length);
  return Queued(rc, verb, s);
}

int DoBackRename(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  InvObjDesc key;
  Text newHl{}, newLl{};
  // This verb has no copy-group id: byte 17 holds the new first name. The 0 tells KeyOf so, and
  // the key's copy-group id stays 0.
  if (!KeyOf(s, verb, 25, 4, 8, 9, 13, 0, &key) || SmGetVerbLength(verb) < 25 ||
      !TextAt(verb, 25, 17, kHlMax, &newHl) || !TextAt(verb, 25, 21, kLlMax, &newLl))
    return BadVerb(s, "BackRename");
  int rc = imQueueBackupRename(loop->queue, &key, loop->domain, newHl.bytes, newHl.length, newLl.bytes, newLl.length);
  return Queued(rc, verb, s);
}

// Each key field sits one byte later than in BackRename because byte 4 holds a flag. That flag
// says whether byte 27, the force value, counts.
int DoBackRenameEnhanced(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  InvObjDesc key;
  Text newHl{}, newLl{};
  if (SmGetVerbLength(verb) < 43 || !KeyOf(s, verb, 43, 5, 9, 10, 14, 0, &key) ||
      !TextAt(verb, 43, 18, kHlMax, &newHl) || !TextAt(verb, 43, 22, kLlMax, &newLl))
    return BadVerb(s, "BackRenameEnhanced");
  uint8_t merge = verb[26];
  // With byte 4 zero the force byte is ignored and taken as 0. Merge 1 and force 1 together are
  // refused with 39; either one alone leads to the merge path, and neither to a plain rename.
  uint8_t force = verb[4] != 0 ? verb[27] : 0;
  if (verb[4] != 0 && merge == 1 && force == 1) {
    OUT_DIAG("Both merge(%x) and forceMerge(%x) are not allowed\n", merge, force);
    return 39;
  }
  // The names are copied into strings because the trace prints them with %s, which needs a
  // terminator. The queued change uses the verb's own bytes.
  std::string oldHl(key.hlName, static_cast<size_t>(key.hlLength)), oldLl(key.llName, static_cast<size_t>(key.llLength));
  std::string hl2(newHl.bytes, static_cast<size_t>(newHl.length)), ll2(newLl.bytes, static_cast<size_t>(newLl.length));
  TRACE(TR_SESSION, "renaming backup type(%x:%x) hl(%s) ll(%s) to\n", verb[9], key.objType, oldHl.c_str(),
        oldLl.c_str());
  TRACE(TR_SESSION, "newHl(%s) newLl(%s) with merge(%x) force(%x)\n", hl2.c_str(), ll2.c_str(), merge, force);
  int rc;
  if (merge == 1 || force == 1) {
    // The target differs from the source in its names only; node, file space and object type are
    // carried over.
    InvObjDesc target = key;
    target.hlName = newHl.bytes;
    target.hlLength = newHl.length;
    target.llName = newLl.bytes;
    target.llLength = newLl.length;
    rc = imQueueBackupMerge(loop->queue, &key, &target, loop->domain, force);
  } else {
    rc = imQueueBackupRename(loop->queue, &key, loop->domain, newHl.bytes, newHl.length, newLl.bytes, newLl.length);
  }
  return Queued(rc, verb, s);
}

// Makes a backup version without data from the client: finds the migrated copy, clones its bitfile
// under a new object id in the backup destination, then queues the insert. The insert comes after
// the clone, so a failed clone queues no version.
int DoBackMigr(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  InvObjDesc key;
  Text owner{}, info{}, extId{};
  if (!KeyOf(s, verb, 39, 4, 8, 9, 13, 17, &key) || SmGetVerbLength(verb) < 39 ||
      !TextAt(verb, 39, 25, kOwnerMax, &owner) || !TextAt(verb, 39, 29, kInfoMax, &info) ||
      !TextAt(verb, 39, 33, kExtMax, &extId))
    return BadVerb(s, "BackMigr");
  uint64_t copyId = 0;
  HiLo64 source{}, size{};
  int32_t headerLength = 0;
  int rc = MigratedCopy(loop, extId, &copyId, &source);
  if (rc != 0) return rc;
  if (imGetObjectSize(s, source, &size, &headerLength) != 0) {
    OUT_DIAG("Empty bitfile requested for BackMigr, Session %d (%s), client %s.~", Num(s), s->platform, s->nodeName);
    return 1;
  }
  uint64_t objId = 0;
  if ((rc = AssignObjId(s, &objId)) != 0) return rc;
  // Cleared so that the bytes added to the session's total at the end belong to this object alone.
  s->objectBytes = HiLo64{};
  auto mcId = static_cast<int32_t>(GetFour(verb + 21));
  char pool[kPoolNameSize] = {};
  if (pmGetDestination(loop->domain, mcId, key.cgId, 1, pool) != 0) {
    SessMsg(501, s);
    return 24;
  }
  // HiLo64 takes the low half first: object id 0x100000002 becomes {2, 1}.
  HiLo64 target{static_cast<uint32_t>(objId), static_cast<uint32_t>(objId >> 32)};
  int mode = MountWaitMode(loop, pool, verb[38]);
  rc = bfClone(s->bfSession, loop->txn, source, target, s->nodeId, key.fsId, pool, mode);
  if (rc != 0) return MapCloneResult(loop, rc, pool, "BackMigr", copyId);
  uint64_t bytes = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  const uint32_t zero = 0;
  // The size and header length recorded are those found for the source copy, since the new bitfile
  // is its clone.
  rc = imQueueBackupInsert(loop->queue, &key, objId, loop->domain, bytes, owner.bytes, owner.length, info.bytes,
                           info.length, mcId, static_cast<uint16_t>(headerLength), 0, &zero, extId.bytes,
                           extId.length, nullptr, 0);
  if (rc != 0) return QueueResult(rc);
  UnderSessionMutex([&] {
    s->backupInsCount++;
    s->backupInsBytes = Add64(s->backupInsBytes, s->objectBytes);
    s->objectBytes = HiLo64{};
  });
  return QueueInBatch(verb, s);
}

int DoAssignToGroup(NodeLoop* loop, unsigned char* verb) { return GroupChange(loop, verb, true); }

int DoRemoveFromGroup(NodeLoop* loop, unsigned char* verb) { return GroupChange(loop, verb, false); }

// Only reserves an object id; nothing is queued and the verb joins no batch. NdInitBackInsE later
// gives this id to the object inserted as the group's leader. On failure the previous group id is
// left as it was.
int DoAssignGroupLeader(NodeLoop* loop, unsigned char*) {
  uint64_t id = 0;
  int rc = AssignObjId(loop->s, &id);
  if (rc != 0) return rc;
  loop->groupId = id;
  return 0;
}

}  // namespace node
