// The database server's side of an agent's inventory batch: one change from
// its InvOpEntry and the client verb paired with it, applied with the same
// inventory operations as the local apply of an update queue.
#include <cstring>

#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"

using namespace im;

namespace {

// A client verb read field by field; every text is checked against the
// verb's length before it is used.
struct ClientVerb {
  // `bytes` is borrowed and must outlive the texts returned from it. `varStart` is where the
  // variable area begins, which depends on the verb code.
  const unsigned char* bytes;
  int length;
  int varStart;
  // Once false it stays false. Handlers can therefore read all their fields in a row and test it
  // once, before they act on any of the values.
  bool ok = true;

  uint32_t Four(int at) {
    if (at + 4 > length) return ok = false, 0;
    return GetFour(bytes + at);
  }
  uint16_t Two(int at) {
    if (at + 2 > length) return ok = false, 0;
    return static_cast<uint16_t>(GetTwo(bytes + at));
  }
  uint8_t One(int at) {
    if (at + 1 > length) return ok = false, 0;
    return bytes[at];
  }
  // A text field: an offset and a length from the variable area.
  const char* Text(int at, int32_t* textLength, int32_t limit) {
    // Both numbers are 16 bits and unsigned, so the sum in the bounds test below cannot overflow
    // an int.
    uint16_t offset = Two(at), n = Two(at + 2);
    *textLength = 0;
    // After an earlier failed read, no more texts are handed out: the result is null with length
    // 0, the same pair that an empty text gives. Callers tell the two apart by `ok`.
    if (!ok) return nullptr;
    if (n == 0) return nullptr;
    // With the variable area at 43, offset 10 and length 20, the verb must have at least 73 bytes.
    // A text over the field's own limit also spoils the verb; it is not cut short.
    if (n > limit || varStart + offset + n > length) return ok = false, nullptr;
    *textLength = n;
    return reinterpret_cast<const char*>(bytes + varStart + offset);
  }
};

constexpr int32_t kHlMax = 1024;
constexpr int32_t kLlMax = 512;
constexpr int32_t kOwnerLimit = 64;
constexpr int32_t kInfoMax = 512;
constexpr int32_t kTokenMax = 32;

// The object named at offset 4 (file space), 8 (type), 9 and 13 (names) and,
// when `cgAt` is not 0, the copy group.
void NameObject(ClientVerb& v, int32_t nodeId, InvObjDesc* o, int fsAt, int typeAt, int hlAt, int llAt, int cgAt) {
  *o = InvObjDesc{};
  // The names point into the verb and are not copied. After a short or damaged verb the descriptor
  // holds zeros and nulls in places, so callers must test v.ok before using it.
  o->nodeId = nodeId;
  o->fsId = static_cast<int32_t>(v.Four(fsAt));
  o->objType = static_cast<uint8_t>(SmConvertFromNetObjType(v.One(typeAt)));
  o->hlName = v.Text(hlAt, &o->hlLength, kHlMax);
  o->llName = v.Text(llAt, &o->llLength, kLlMax);
  // Without an offset the copy group stays 0, as for the rename verbs.
  if (cgAt != 0) o->cgId = static_cast<int32_t>(v.Four(cgAt));
}

int Malformed(const char* what, uint32_t code) {
  OUT_DIAG("Inventory batch: the %s verb %x paired with the change cannot be read.~", what, code);
  return IM_INTERNAL;
}

const char* Chars(const unsigned char* p) { return reinterpret_cast<const char*>(p); }

// Draws on two sources: names, class, owner and object information come from the verb, while
// object id, size, group and attributes come from the entry.
int BackupInsert(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, uint32_t domain,
                 PackedDate when) {
  if (code != VERB_BackIns && code != VERB_BackInsEnhanced) return Malformed("insert", code);
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  InvObjDesc o;
  NameObject(v, nodeId, &o, 4, 8, 9, 13, 17);
  // The type is read again in its network form, because the token test below compares that form
  // and not the converted o.objType.
  int netType = v.One(8);
  int32_t mcId = static_cast<int32_t>(v.Four(21));
  int32_t ownerLength = 0, infoLength = 0;
  const char* owner = v.Text(25, &ownerLength, kOwnerLimit);
  const char* info = v.Text(29, &infoLength, kInfoMax);
  // A group given by the entry takes precedence, and the token field is then not read. Otherwise
  // an enhanced insert of network type 1 may carry a recognition token at offset 43.
  if ((f.flagsA & tb::TB_INVOP_A_GROUP) != 0) {
    o.groupType = f.groupType;
    o.groupId = (static_cast<uint64_t>(f.group1) << 32) | f.group2;
  } else if (code == VERB_BackInsEnhanced && netType == 1) {
    o.recToken = reinterpret_cast<const unsigned char*>(v.Text(43, &o.recTokenLength, kTokenMax));
  }
  if (!v.ok) return Malformed("insert", code);
  o.hdrForm = f.backupFlag;
  // The id travels as two halves: high 1 and low 5 make 4294967301. The high half is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  uint64_t objId = (static_cast<uint64_t>(f.objectHigh) << 32) | f.objectLow;
  uint64_t size = (f.flagsA & tb::TB_INVOP_A_VALUE64) != 0
                      ? (static_cast<uint64_t>(f.value64First) << 32) | f.value64Second
                      : 0;
  uint32_t attr = f.optional4;
  bool hasAttr = (f.flagsA & tb::TB_INVOP_A_OPTIONAL4) != 0;
  // For the attribute and the two strings, null means not given. A string flagged as given but
  // without bytes is passed as kEmpty, so that an empty value stays distinct from an absent one.
  bool s1 = (f.flagsB & tb::TB_INVOP_B_STRING1) != 0, s2 = (f.flagsB & tb::TB_INVOP_B_STRING2) != 0;
  static const char kEmpty[1] = {0};
  return imInsertBackup(txn, &o, objId, domain, size, owner, ownerLength, info, infoLength, mcId, when, f.value2,
                        f.value4, hasAttr ? &attr : nullptr, s1 ? (f.string1 ? Chars(f.string1) : kEmpty) : nullptr,
                        f.string1Length, s2 ? (f.string2 ? Chars(f.string2) : kEmpty) : nullptr, f.string2Length);
}

int Deactivate(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, uint32_t domain,
               PackedDate when) {
  if (code != VERB_BackDel) return Malformed("delete", code);
  InvObjDesc o;
  NameObject(v, static_cast<int32_t>(f.nodeId), &o, 4, 8, 9, 13, 17);
  if (!v.ok) return Malformed("delete", code);
  // With a definite type the result of the one deactivation is the answer, IM_NO_ACTIVE included.
  if (o.objType != 0) return imDeactivateBackup(txn, &o, domain, when);
  // Type 0: the file of that name, then the directory.
  InvObjDesc typed = o;
  typed.objType = 2;
  int rc = imDeactivateBackup(txn, &typed, domain, when);
  // Finding no active file is no error here, and the directory is still tried. Another failure
  // ends the change before the directory is touched.
  if (rc != 0 && rc != IM_NO_ACTIVE) return rc;
  typed = o;
  typed.objType = 1;
  imDeactivateBackup(txn, &typed, domain, when);
  return 0;
}

int Rename(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, uint32_t domain) {
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  InvObjDesc o, to;
  int32_t newHlLength = 0, newLlLength = 0;
  const char* newHl = nullptr;
  const char* newLl = nullptr;
  uint8_t merge = 0, forced = 0;
  if (code == VERB_BackRename) {
    NameObject(v, nodeId, &o, 4, 8, 9, 13, 0);
    newHl = v.Text(17, &newHlLength, kHlMax);
    newLl = v.Text(21, &newLlLength, kLlMax);
  } else if (code == VERB_BackRenameEnhanced) {
    // The enhanced verb has one more byte, at offset 4, so the shared fields sit one byte later
    // than in the plain one: file space at 5 instead of 4, new names at 18 and 22 instead of 17
    // and 21.
    NameObject(v, nodeId, &o, 5, 9, 10, 14, 0);
    newHl = v.Text(18, &newHlLength, kHlMax);
    newLl = v.Text(22, &newLlLength, kLlMax);
    merge = v.One(26);
    // Byte 27 counts only when byte 4 is not 0.
    forced = v.One(4) != 0 ? v.One(27) : 0;
  } else {
    return Malformed("rename", code);
  }
  if (!v.ok) return Malformed("rename", code);
  const char* owner = Chars(f.owner);
  // Operation 3 renames. Operation 4, the other one dispatched here, goes on to merge the object
  // into the one that bears the new names.
  if (f.operation == 3) return imRenameBackup(txn, &o, newHl, newHlLength, newLl, newLlLength, nodeId, owner,
                                              f.ownerLength);
  // The target keeps the source's node, file space and type; only the names change.
  to = o;
  to.hlName = newHl;
  to.hlLength = newHlLength;
  to.llName = newLl;
  to.llLength = newLlLength;
  (void)merge;
  // Either side can make the merge unconditional: the entry with merge equal to 1, or an enhanced
  // verb with its forced byte equal to 1.
  return imMergeBackup(txn, &o, &to, domain, nodeId, owner, f.ownerLength, f.merge == 1 || forced == 1);
}

int Update(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f) {
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  InvObjDesc o;
  // Verb and operation have to agree: a plain update verb serves operations 7 (owner) and 8
  // (object information), the attribute verb operation 9. Any other pairing ends in Malformed.
  if (code == VERB_BackUpd && f.operation != 9) {
    NameObject(v, nodeId, &o, 4, 8, 9, 13, 17);
    int32_t ownerLength = 0, infoLength = 0;
    const char* owner = v.Text(23, &ownerLength, kOwnerLimit);
    const char* info = v.Text(27, &infoLength, kInfoMax);
    if (!v.ok) return Malformed("update", code);
    // Both texts were read and checked above, although each operation uses just one of them.
    if (f.operation == 7) return imUpdateBackupOwner(txn, &o, owner, ownerLength);
    return imUpdateBackupObjInfo(txn, &o, info, infoLength);
  }
  if (code == VERB_BackUpdAttr && f.operation == 9) {
    NameObject(v, nodeId, &o, 4, 8, 9, 13, 17);
    uint16_t flags = v.Two(21);
    int32_t infoLength = 0, ownerLength = 0, s1Length = 0, s2Length = 0;
    const char* info = v.Text(23, &infoLength, kInfoMax);
    uint32_t attr = v.Four(27);
    const char* owner = v.Text(31, &ownerLength, kOwnerLimit);
    const char* s1 = v.Text(35, &s1Length, 64);
    const char* s2 = v.Text(39, &s2Length, 64);
    if (!v.ok) return Malformed("update", code);
    static const char kEmpty[1] = {0};
    // Turns a flag bit and a text into the argument: null when the bit is clear, the text or an
    // empty string when it is set. Flags 0x5, for example, pass the owner (0x1) and the attribute
    // word (0x4) and leave the other three null.
    auto given = [&](uint16_t bit, const char* text) { return (flags & bit) != 0 ? (text ? text : kEmpty) : nullptr; };
    return imUpdateBackupAttrs(txn, &o, (flags & 0x4) != 0 ? &attr : nullptr, given(0x1, owner), ownerLength,
                               given(0x2, info), infoLength, given(0x8, s1), s1Length, given(0x10, s2), s2Length);
  }
  return Malformed("update", code);
}

int Rebind(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, uint32_t domain,
           PackedDate when) {
  if (code != VERB_BackRebind) return Malformed("rebind", code);
  InvObjDesc o;
  NameObject(v, static_cast<int32_t>(f.nodeId), &o, 4, 8, 9, 13, 17);
  // The new management class. The test of v.ok comes after this read so that it covers it too.
  int32_t mcId = static_cast<int32_t>(v.Four(21));
  if (!v.ok) return Malformed("rebind", code);
  return imRebindBackup(txn, &o, domain, mcId, when);
}

// ---------------------------------------------------------------------------
// Archive changes: the insert names the copy in its client verb (ids, or
// names resolved here for the self-describing form); the rename, deletion
// and date change find the copy by the object id of their client verb.
// ---------------------------------------------------------------------------

constexpr int32_t kDescrMax = 255;
constexpr int32_t kFsNameMax = 1024;
constexpr int32_t kPolicyNameMax = 30;

// An 8-byte id, high half first. A verb that ends inside it clears v.ok, and the value must then
// not be used.
uint64_t IdAt(ClientVerb& v, int at) { return (static_cast<uint64_t>(v.Four(at)) << 32) | v.Four(at + 4); }

// A name of the verb as a terminated text in `out` (kPolicyNameMax + 1
// bytes); an empty or missing name leaves `out` empty.
void PolicyName(const char* text, int32_t length, char* out) {
  // `length` must not exceed kPolicyNameMax. The callers' texts were read with that limit, and a
  // missing text has length 0, so nothing is copied for it.
  std::memcpy(out, text != nullptr ? text : "", static_cast<size_t>(length));
  out[length] = '\0';
}

// The ids of a self-describing insert's names, looked up in this
// catalogue: 0, 2 (class or copy group unknown), 7 (file space unknown), 17,
// 19.
int ResolveNames(tmTxnDesc* txn, int32_t nodeId, const char* fs, int32_t fsLength, const char* cg, int32_t cgLength,
                 const char* mc, int32_t mcLength, InvObjDesc* o, int32_t* mcId) {
  char cgName[kPolicyNameMax + 1], mcName[kPolicyNameMax + 1];
  PolicyName(cg, cgLength, cgName);
  PolicyName(mc, mcLength, mcName);
  // The copy group is looked up only after the class was found, so `rc` is the first failure. An
  // unknown name becomes IM_NO_DESTINATION, another failure IM_INTERNAL.
  int rc = pmGetMcId(txn, mcName, mcId);
  if (rc == 0) rc = pmGetCgId(txn, cgName, &o->cgId);
  if (rc != 0) {
    OUT_DIAG("Inventory batch: class %s or copy group %s of an archive insert is not known (%d).~", mcName, cgName,
             rc);
    return rc == PM_NOT_FOUND ? IM_NO_DESTINATION : IM_INTERNAL;
  }
  // A verb without a file space name is answered like an unknown file space, without a look-up.
  rc = fs != nullptr ? imGetFsId(txn, nodeId, fs, fsLength, &o->fsId) : IM_FS_NOT_DEFINED;
  if (rc == IM_FS_NOT_DEFINED)
    OUT_DIAG("Inventory batch: the file space of an archive insert of node %d is not known.~", nodeId);
  return rc;
}

int ArchiveInsert(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, uint32_t domain,
                  PackedDate when) {
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  InvObjDesc o;
  int32_t mcId = 0, ownerLength = 0, descrLength = 0, infoLength = 0;
  const char *owner = nullptr, *descr = nullptr, *info = nullptr;
  // In these two codes the file space, copy group and class are already ids, so no look-up is
  // needed. Their fields have the same offsets; the start of the variable area differs (47 and
  // 43).
  if (code == VERB_ArchIns || code == VERB_ArchMigr) {
    NameObject(v, nodeId, &o, 4, 8, 9, 13, 17);
    mcId = static_cast<int32_t>(v.Four(21));
    owner = v.Text(25, &ownerLength, kOwnerLimit);
    descr = v.Text(29, &descrLength, kDescrMax);
    info = v.Text(33, &infoLength, kInfoMax);
    if (!v.ok) return Malformed("archive insert", code);
  } else if (code == VERB_ArchInsNorm) {
    // This form carries names in place of ids. The file space, copy group and class ids stay unset
    // until ResolveNames fills them in.
    int32_t fsLength = 0, cgLength = 0, mcLength = 0;
    o = InvObjDesc{};
    o.nodeId = nodeId;
    const char* fs = v.Text(17, &fsLength, kFsNameMax);
    o.objType = static_cast<uint8_t>(SmConvertFromNetObjType(v.One(21)));
    o.hlName = v.Text(22, &o.hlLength, kHlMax);
    o.llName = v.Text(26, &o.llLength, kLlMax);
    const char* cg = v.Text(30, &cgLength, kPolicyNameMax);
    const char* mc = v.Text(34, &mcLength, kPolicyNameMax);
    owner = v.Text(38, &ownerLength, kOwnerLimit);
    descr = v.Text(42, &descrLength, kDescrMax);
    info = v.Text(46, &infoLength, kInfoMax);
    // Tested before the look-up; otherwise a damaged verb, whose names come back empty, would be
    // reported as an unknown class or file space.
    if (!v.ok) return Malformed("archive insert", code);
    int rc = ResolveNames(txn, nodeId, fs, fsLength, cg, cgLength, mc, mcLength, &o, &mcId);
    if (rc != 0) return rc;
  } else {
    return Malformed("archive insert", code);
  }
  // From here both forms are alike: id, size and the two values passed after the date come from
  // the entry, and the size is 0 when the entry does not flag one.
  uint64_t objId = (static_cast<uint64_t>(f.objectHigh) << 32) | f.objectLow;
  uint64_t size = (f.flagsA & tb::TB_INVOP_A_VALUE64) != 0
                      ? (static_cast<uint64_t>(f.value64First) << 32) | f.value64Second
                      : 0;
  return imInsertArchive(txn, &o, objId, domain, size, owner, ownerLength, descr, descrLength, info, infoLength, mcId,
                         when, f.value2, f.archiveFlag);
}

// Rename (ArchRename), deletion by the owner (ArchDel) and the archive-date
// change (ArchUpd with its date flag).
int ArchiveChange(tmTxnDesc* txn, ClientVerb& v, uint32_t code, const tb::InvOpEntryFields& f, PackedDate when) {
  // All three changes pass on the node and owner of the entry, not of the verb.
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  const char* owner = Chars(f.owner);
  int32_t ownerLength = f.ownerLength;
  switch (f.operation) {
    case 11: {
      if (code != VERB_ArchRename) return Malformed("archive rename", code);
      // Holds the new names. The copy to be renamed is found by the id at offset 10, so its old
      // names are not needed.
      InvObjDesc to{};
      to.nodeId = nodeId;
      to.fsId = static_cast<int32_t>(v.Four(5));
      to.objType = static_cast<uint8_t>(SmConvertFromNetObjType(v.One(9)));
      uint64_t objId = IdAt(v, 10);
      to.hlName = v.Text(18, &to.hlLength, kHlMax);
      to.llName = v.Text(22, &to.llLength, kLlMax);
      if (!v.ok) return Malformed("archive rename", code);
      return imRenameArchive(txn, objId, &to, nodeId, owner, ownerLength);
    }
    case 12: {
      if (code != VERB_ArchDel) return Malformed("archive delete", code);
      uint64_t objId = IdAt(v, 4);
      if (!v.ok) return Malformed("archive delete", code);
      return imDeleteArchive(txn, objId, nodeId, owner, ownerLength);
    }
    default: {
      // Only the date change of an update travels: the agent made its
      // other changes itself.
      if (code != VERB_ArchUpd) return Malformed("archive update", code);
      uint64_t objId = IdAt(v, 4);
      uint16_t flags = v.Two(12);
      // An update without the date bit (0x8) is refused rather than ignored. The verb contributes
      // only the object id; the new date is `when`.
      if (!v.ok || (flags & 0x8) == 0) return Malformed("archive update", code);
      return imUpdateArchiveDate(txn, objId, when, nodeId, owner, ownerLength);
    }
  }
}

// The group verb: action at 12, type at 14, the leader at 16 and 20, the
// member count at 24 and the member list at 28 (variable area from 47).
int Group(tmTxnDesc* txn, const unsigned char* verb, int length, uint32_t code, const tb::InvOpEntryFields& f) {
  // Reads the verb directly instead of through ClientVerb, so the 47 bytes of the fixed part must
  // be known to be there before any field is read.
  if (code != VERB_GroupHandler || length < 47) return Malformed("group", code);
  uint8_t groupType = static_cast<uint8_t>(SmConvertFromNetGroupType(verb[14]));
  uint64_t leader = (static_cast<uint64_t>(GetFour(verb + 16)) << 32) | GetFour(verb + 20);
  int32_t count = static_cast<int32_t>(GetFour(verb + 24));
  uint32_t offset = GetTwo(verb + 28), listLength = GetTwo(verb + 30);
  // Each member takes 8 bytes: 3 members need a list of at least 24, and with offset 10 and a list
  // of 24 the verb must have 81 bytes. The product is formed in 64 bits so that a huge count
  // cannot wrap and pass the test.
  if (count < 0 || static_cast<int64_t>(count) * 8 > listLength || 47 + offset + listLength > static_cast<uint32_t>(length))
    return Malformed("group", code);
  uint64_t* members = nullptr;
  // A count of 0 allocates nothing and passes a null list on.
  if (count > 0) {
    members = static_cast<uint64_t*>(PK_ALLOC(sizeof(uint64_t) * static_cast<size_t>(count)));
    if (members == nullptr) return IM_NO_MEMORY;
    const unsigned char* list = verb + 47 + offset;
    for (int32_t i = 0; i < count; ++i)
      members[i] = (static_cast<uint64_t>(GetFour(list + 8 * i)) << 32) | GetFour(list + 8 * i + 4);
  }
  int32_t nodeId = static_cast<int32_t>(f.nodeId);
  // The owner is passed only when the entry flags it; otherwise it goes as null with length 0.
  const char* owner = (f.flagsB & tb::TB_INVOP_B_OWNER) != 0 ? Chars(f.owner) : nullptr;
  int32_t ownerLength = owner != nullptr ? f.ownerLength : 0;
  int rc = f.operation == 19 ? imBackupGroupAssign(txn, nodeId, owner, ownerLength, groupType, leader, count, members)
                             : imBackupGroupRemove(txn, nodeId, owner, ownerLength, groupType, leader, count, members);
  // The list belongs to this function and is freed after either call, whatever the result.
  if (members != nullptr) PK_FREE(members);
  return rc;
}

// Space-managed changes and imports never travel in a batch (the agent's
// send refuses them), nor does any code outside the table of operations.
int UnsupportedOperation(uint32_t operation) {
  OUT_DIAG("Unsupported operation type %d.~", static_cast<int>(operation));
  return IM_INTERNAL;
}

}  // namespace

// Applies one change: finds where the verb's variable area starts, then dispatches by the entry's
// operation number. Each handler that reads the verb checks that its code fits the operation, and
// the handler's result is returned as it is.
int imServeInventoryChange(SessionDescriptor* /*session*/, tmTxnDesc* txn, const tb::InvOpEntryFields& f,
                           const unsigned char* clientVerb, int clientLength, uint32_t domain, PackedDate when) {
  uint32_t code = SmGetVerbCode(clientVerb);
  // Short verbs: the variable area follows the fixed part of each code.
  int varStart = 0;
  switch (code) {
    case VERB_BackIns: varStart = 43; break;
    case VERB_BackInsEnhanced: varStart = 79; break;
    case VERB_BackDel: varStart = 21; break;
    case VERB_BackRebind: varStart = 25; break;
    case VERB_BackUpd: varStart = 31; break;
    case VERB_BackUpdAttr: varStart = 43; break;
    case VERB_BackRename: varStart = 25; break;
    case VERB_BackRenameEnhanced: varStart = 43; break;
    case VERB_ArchIns: varStart = 47; break;
    case VERB_ArchMigr: varStart = 43; break;
    case VERB_ArchInsNorm: varStart = 70; break;
    case VERB_ArchRename: varStart = 42; break;
    case VERB_ArchUpd: varStart = 26; break;
    // Codes not listed keep 0. ArchDel has just fixed fields to read here, and the group verb is
    // measured in Group itself.
    default: break;
  }
  ClientVerb v{clientVerb, clientLength, varStart};
  // For a listed code the whole fixed part must be present; for the others the bounds checks of
  // the field reads take over.
  if (varStart != 0 && clientLength < varStart) return Malformed("client", code);
  TRACE(TR_DBNETDB, "DoInventoryOp:  operation %u with verb %x.\n", f.operation, code);
  if (f.operation == 1) {
    // A batch's plain inserts may answer their version look-ups from the
    // key ranges the ones before them found empty (im_bkins.cpp).
    imTxnDesc* d = ImParticipate(txn);
    if (d == nullptr) return IM_NO_MEMORY;
    // The permission lasts for this one insert and is withdrawn whatever its result, so later work
    // in the same transaction does not inherit it.
    d->gapsAllowed = 1;
    int rc = BackupInsert(txn, v, code, f, domain, when);
    d->gapsAllowed = 0;
    return rc;
  }
  // Any other change can alter which versions exist, so a key range found empty earlier in the
  // batch may not be empty afterwards. The ranges are dropped before the change runs, and later
  // inserts start afresh.
  ImForgetVersionGaps(txn);
  switch (f.operation) {
    case 2: return Rebind(txn, v, code, f, domain, when);
    case 3:
    case 4: return Rename(txn, v, code, f, domain);
    case 5:
      // This deletion takes id, node and owner from the entry; of the verb, nothing but its code
      // and length has been looked at.
      return imDeleteBackup(txn, (static_cast<uint64_t>(f.objectHigh) << 32) | f.objectLow, domain, when,
                            static_cast<int32_t>(f.nodeId), Chars(f.owner), f.ownerLength);
    case 6: return Deactivate(txn, v, code, f, domain, when);
    case 7:
    case 8:
    case 9: return Update(txn, v, code, f);
    case 10: return ArchiveInsert(txn, v, code, f, domain, when);
    case 11:
    case 12:
    case 13: return ArchiveChange(txn, v, code, f, when);
    case 19:
    // Passes the raw verb because Group does its own bounds checks.
    case 20: return Group(txn, clientVerb, clientLength, code, f);
    default: return UnsupportedOperation(f.operation);
  }
}
