// XIQryObject on an administrator session: every selected backup version,
// archive copy and space-managed file of the export's nodes and file spaces,
// in the order of the inventory's export (retrieve order for data on
// sequential media), each sent as an XIBackup, XIArchive or XISpaceMg verb.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Runs an object export through the inventory and turns single inventory objects into verbs for
// the session. SmQryExportObjects creates the inventory's export session, gives it the filter date
// and the selected names, starts the export and always terminates it again. smSendExportObject
// handles one object: it makes sure the export session holds the right node name and then lays out
// the verb for the object's copy type. The node name and the id it belongs to are kept in the
// export session between calls, so they must change together.
constexpr uint8_t kXIArchive = 112;
constexpr uint8_t kXIBackup = 113;
constexpr uint8_t kXISpaceMg = 114;
// Each area begins where the verb's fixed part ends: the last fixed field is byte 90 for backup,
// byte 74 for archive, and the pair at 57 to 60 for space-managed files. A new fixed field moves
// these values.
constexpr uint32_t kBackupArea = 91;
constexpr uint32_t kArchiveArea = 75;
constexpr uint32_t kSpaceMgArea = 61;
// Compared with the copyType of an inventory object. The values are 1, 2 and 4, without a 3.
constexpr int kCopyBackup = 1;
constexpr int kCopyArchive = 2;
constexpr int kCopySpaceMg = 4;

// An object verb being laid: fixed part, then the texts in its area.
class ObjectVerb {
 public:
  // The whole buffer is cleared, so fixed fields that are never set go out as zero.
  ObjectVerb(uint8_t code, uint32_t area) : area_(area) {
    std::memset(bytes_, 0, sizeof bytes_);
    bytes_[2] = code;
    bytes_[3] = SM_VERB_MAGIC;
  }
  // Lays a text behind the earlier ones and writes its offset from the area, then its length, at
  // the pair. A 2-byte node name followed by a 4-byte file space gives (0, 2) and (2, 4). The
  // order of calls is thus the order of the texts. One that would overrun the buffer is sent with
  // length 0, not cut.
  void Text(uint32_t pair, const void* text, uint32_t length) {
    if (area_ + used_ + length > sizeof bytes_) length = 0;
    SetTwo(bytes_ + pair, used_);
    SetTwo(bytes_ + pair + 2, length);
    if (length > 0) std::memcpy(bytes_ + area_ + used_, text, length);
    used_ += length;
  }
  void Text(uint32_t pair, const char* text) { Text(pair, text, static_cast<uint32_t>(std::strlen(text))); }
  void Four(uint32_t at, uint32_t value) { SetFour(bytes_ + at, value); }
  void Two(uint32_t at, uint32_t value) { SetTwo(bytes_ + at, value); }
  void Byte(uint32_t at, uint8_t value) { bytes_[at] = value; }
  void Eight(uint32_t at, uint64_t value) {
    SetFour(bytes_ + at, static_cast<uint32_t>(value >> 32));
    SetFour(bytes_ + at + 4, static_cast<uint32_t>(value));
  }
  // A date of the descriptor; one whose year byte is 255 (none) is sent as
  // seven bytes 0xFF.
  void Date(uint32_t at, const unsigned char* packed) {
    if (packed[0] == 0xFF) {
      std::memset(bytes_ + at, 0xFF, 7);
      return;
    }
    SmConvertToNetDate(DateFromBytes(packed), bytes_ + at);
  }
  int Send(SessionDescriptor* session) {
    // The length depends on all texts laid, so nothing may be added after this.
    SetTwo(bytes_, area_ + used_);
    return SmSendVerb(session, bytes_) == 0 && SmFlushVerb(session) == 0 ? 0 : 1;
  }

 private:
  uint32_t area_;
  uint32_t used_ = 0;
  unsigned char bytes_[8192];
};

// The descriptor's offsets count from the start of its data block; they are used as they come,
// without a range check.
const unsigned char* At(const imExportObject* o, uint32_t offset) { return o->data + offset; }

void ClassNames(tmTxnDesc* txn, const imExportObject* o, char* mc, char* cg) {
  mc[0] = cg[0] = '\0';
  // A name that cannot be resolved is sent empty; the object itself still goes out.
  if (pmGetMcName(txn, o->mcId, mc) != 0) mc[0] = '\0';
  if (cg != nullptr && o->cgId != 0 && pmGetCgName(txn, o->cgId, cg) != 0) cg[0] = '\0';
}

// The fields that the backup and archive verbs lay alike, offsets 4 to 32:
// node, file space, object type, names, copy group, management class and
// owner.
void CopyObjectFields(ObjectVerb* v, tmTxnDesc* txn, const imExportObject* o, const ImExportSession* ie) {
  char mc[PM_NAME_SIZE + 1], cg[PM_NAME_SIZE + 1];
  ClassNames(txn, o, mc, cg);
  // The name comes from the export session, not from the object, so smSendExportObject must have
  // set it for this object's node first.
  v->Text(4, ie->nodeName);
  v->Text(8, At(o, o->fsNameOffset), o->fsNameLen);
  v->Byte(12, o->objType);
  v->Text(13, At(o, o->hlOffset), o->hlLen);
  v->Text(17, At(o, o->llOffset), o->llLen);
  v->Text(21, cg);
  v->Text(25, mc);
  v->Text(29, At(o, o->ownerOffset), o->ownerLen);
}

int DoXIBackVerb(const imExportObject* o, tmTxnDesc* txn, SessionDescriptor* session, const ImExportSession* ie) {
  ObjectVerb v(kXIBackup, kBackupArea);
  CopyObjectFields(&v, txn, o, ie);
  v.Text(33, At(o, o->objInfoOffset), o->objInfoLen);
  v.Eight(37, o->bitfileId);
  v.Eight(45, o->objId);
  v.Two(53, o->hdrLen);
  v.Four(55, o->zero);
  v.Date(59, At(o, o->insDateOffset));
  // An object without a deactivation date has year byte 255 here, which Date sends as seven 0xFF
  // bytes. The two dates fill bytes 59 to 65 and 66 to 72.
  v.Date(66, At(o, o->deactDateOffset));
  v.Text(73, "", 0);
  v.Byte(77, o->groupType);
  v.Eight(78, o->groupLeader);
  v.Four(86, o->groupCount);
  v.Byte(90, o->storedHeader);
  return v.Send(session);
}

int DoXIArchVerb(const imExportObject* o, tmTxnDesc* txn, SessionDescriptor* session, const ImExportSession* ie) {
  ObjectVerb v(kXIArchive, kArchiveArea);
  CopyObjectFields(&v, txn, o, ie);
  // From offset 33 on the layout differs from the backup verb: the description comes first and
  // moves the fields after it by four bytes, and there is no deactivation date.
  v.Text(33, At(o, o->descrOffset), o->descrLen);
  v.Text(37, At(o, o->objInfoOffset), o->objInfoLen);
  v.Eight(41, o->bitfileId);
  v.Eight(49, o->objId);
  v.Two(57, o->hdrLen);
  v.Four(59, o->zero);
  v.Date(63, At(o, o->insDateOffset));
  v.Text(70, "", 0);
  v.Byte(74, o->arFlag);
  return v.Send(session);
}

int DoXISpaceMgVerb(const imExportObject* o, tmTxnDesc* txn, SessionDescriptor* session,
                    const ImExportSession* ie) {
  char mc[PM_NAME_SIZE + 1];
  ClassNames(txn, o, mc, nullptr);
  // CopyObjectFields cannot be used here, because offset 12 holds the pair of the external id
  // instead of the object type, and the later fields lie elsewhere.
  ObjectVerb v(kXISpaceMg, kSpaceMgArea);
  v.Text(4, ie->nodeName);
  v.Text(8, At(o, o->fsNameOffset), o->fsNameLen);
  v.Text(12, At(o, o->extIdOffset), o->extIdLen);
  v.Text(16, mc);
  v.Text(20, At(o, o->objInfoOffset), o->objInfoLen);
  v.Eight(24, o->bitfileId);
  v.Eight(32, o->objId);
  v.Two(40, o->hdrLen);
  v.Four(42, o->zero);
  v.Date(46, At(o, o->insDateOffset));
  v.Text(53, At(o, o->fileNameOffset), o->fileNameLen);
  v.Text(57, "", 0);
  return v.Send(session);
}

int Count(slist list) {
  int n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

}  // namespace

// The entries of a list joined by commas into `out` (`size` bytes, cut
// where it would not fit).
char* BuildString(slist list, char* out, size_t size) {
  size_t used = 0;
  if (size == 0) return out;
  out[0] = '\0';
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    size_t n = std::strlen(list[i]);
    // Counts the comma, if one is needed, and the terminator, so only whole entries are added.
    // With size 8 the entries AB, CDE and FG give "AB,CDE": the third would need 6 + 2 + 1 + 1 =
    // 10 bytes.
    if (used + n + (used > 0 ? 1 : 0) + 1 > size) break;
    if (used > 0) out[used++] = ',';
    std::memcpy(out + used, list[i], n);
    used += n;
    out[used] = '\0';
  }
  return out;
}

// Hands the selected names to the inventory's export: 0, 1, 2 nothing
// selected, 14, 16, 17.
int SetObjectNames(tmTxnDesc* txn, XiExportCtl* ctl, ImExportSession* ie) {
  int nodes = Count(ctl->nodes), names = Count(ctl->fsNames), ids = ctl->fsIdCount;
  // Nodes are required, and besides them at least one file-space name or id.
  if (nodes == 0 || (names == 0 && ids == 0)) return 2;
  for (int i = 0; i < names; ++i) {
    // An empty file-space name ends the export with message 919, which lists the nodes the
    // inventory returns for it. This is checked before any name is handed over.
    if (ctl->fsNames[i][0] != '\0') continue;
    slist owners = nullptr;
    int32_t total = 0;
    imGetFsNodeList(txn, ctl->fsNames[i], 0, &owners, &total);
    char text[XI_EXPORT_COMMAND_SIZE];
    BuildString(owners, text, sizeof text);
    if (owners != nullptr) PK_FREE(owners);
    outMsgf(919, "", 0, text);
    return 1;
  }
  // Shifts two of the inventory's codes to those the caller knows: 15 becomes 16 and 16 becomes
  // 17. Others pass unchanged.
  auto map = [](int rc) { return rc == 15 ? 16 : rc == 16 ? 17 : rc; };
  for (int i = 0; i < nodes; ++i) {
    // Every call repeats the three totals but carries just one item: a node name, a file-space
    // name or an id.
    int rc = imSetKeyNames(ie, nodes, names, ids, ctl->nodes[i], nullptr, IM_EXPORT_NODE_NAME_SIZE, 0);
    if (rc != 0) return map(rc);
  }
  for (int i = 0; i < names; ++i) {
    int rc = imSetKeyNames(ie, nodes, names, ids, nullptr, ctl->fsNames[i],
                           static_cast<int>(std::strlen(ctl->fsNames[i]) + 1), 0);
    if (rc != 0) return map(rc);
  }
  for (int i = 0; i < ids; ++i) {
    int rc = imSetKeyNames(ie, nodes, names, ids, nullptr, nullptr, 0, ctl->fsIds[i]);
    if (rc != 0) return map(rc);
  }
  return 0;
}

int SmQryExportObjects(tmTxnDesc* transaction, SessionDescriptor* session, unsigned char* verb) {
  if (SmGetVerbLength(verb) < 12) {
    OUT_DIAG("Invalid object query verb of %u bytes.~", SmGetVerbLength(verb));
    return 1;
  }
  XiExportCtl* ctl = smGetExportCtl(session, true);
  if (ctl == nullptr) return 1;
  int selection = static_cast<int>(GetFour(verb + 4));
  ImExportSession* ie = imInitExportObjects(selection, ctl->preview, session);
  if (ie == nullptr) {
    OUT_DIAG("Error initializing inventory export.~");
    return 1;
  }
  // Set before the names are handed over and the export starts.
  ie->filterDate = ctl->exportDate;
  int result = 0;
  int rc = SetObjectNames(transaction, ctl, ie);
  if (rc == 2) {
    result = 2;
  } else if (rc != 0) {
    OUT_DIAG("Error %d setting object names.~", rc);
    // Only 16 and 17 reach the caller as they are; any other failure, 14 included, becomes 1.
    result = rc == 16 || rc == 17 ? rc : 1;
  } else {
    rc = imExportObjects(ie);
    if (rc != 0) {
      TRACE(TR_XI, "Error (%d) starting export queue thread.\n", rc);
      result = rc == IM_LOG_FULL ? 16 : rc == IM_DB_FULL ? 17 : 1;
    }
  }
  // Reached on every path once the export session exists, also when nothing was selected. A
  // failure here replaces an earlier result, even 16 or 17, by 1.
  rc = imTerminateExportObjects(ie);
  if (rc != 0) {
    OUT_DIAG("Error %d terminating object export.~", rc);
    result = 1;
  }
  return result;
}

int smSendExportObject(imExportObject* object, tmTxnDesc* transaction, SessionDescriptor* session,
                       ImExportSession* ie) {
  if (object == nullptr) {
    OUT_DIAG("NULL object returned to send.~");
    return 2;
  }
  // The name is looked up only when the node changes, which saves a query per object. The test for
  // an empty name covers the first object, when no name has been resolved yet.
  if (ie->lastNodeId != object->nodeId || ie->nodeName[0] == '\0') {
    char name[ADM_NODE_NAME_MAX + 1] = "";
    if (admNodeNameForId(transaction, object->nodeId, name) != 0) {
      OUT_DIAG("Error resolving node name for id %u.~", static_cast<unsigned>(object->nodeId));
      return 2;
    }
    if (name[0] == '\0') {
      OUT_DIAG("Error node name?~");
      return 2;
    }
    // Name and id are stored only after both checks have passed, so a failed lookup leaves the
    // earlier pair intact.
    std::snprintf(ie->nodeName, sizeof ie->nodeName, "%s", name);
    ie->lastNodeId = object->nodeId;
  }
  int rc;
  switch (object->copyType) {
    case kCopyBackup:
      rc = DoXIBackVerb(object, transaction, session, ie);
      if (rc != 0) TRACE(TR_XI, "Error (%d) sending backup verb.\n", rc);
      break;
    case kCopyArchive:
      rc = DoXIArchVerb(object, transaction, session, ie);
      if (rc != 0) TRACE(TR_XI, "Error (%d) sending archive verb.\n", rc);
      break;
    case kCopySpaceMg:
      rc = DoXISpaceMgVerb(object, transaction, session, ie);
      if (rc != 0) TRACE(TR_XI, "Error (%d) sending space managed verb.\n", rc);
      break;
    default:
      outMsgf(530, static_cast<int>(session->sessNum), session->nodeName, session->address);
      return 2;
  }
  // Any send failure becomes 2, the same value as for a missing object, an unresolved node or an
  // unknown copy type.
  return rc != 0 ? 2 : 0;
}
