// This server's volumes on another server, as a whole: the list of its
// archive objects there grouped by volume, handed out one volume at a time
// for reconciliation with this server's own volume records, the renames,
// deletions and deletion marks of a whole volume, and the display of every
// volume with its objects. See server/README.md ("Volumes on another
// server").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "server/sv_int.h"
#include "contract/sm_outbound.h"

namespace sv {

namespace {

// A null pattern matches everything. The pattern is encoded in place, so the work is done on a
// local copy; a pattern longer than kHlMax characters is cut there before it is matched.
bool Matches(const char* text, const char* pattern) {
  if (pattern == nullptr) return true;
  char encoded[kHlMax + 1];
  std::snprintf(encoded, sizeof encoded, "%s", pattern);
  int n = static_cast<int>(std::strlen(encoded));
  EncodePattern(encoded, n);
  return Match(text, static_cast<int>(std::strlen(text)), encoded, n) != 0;
}

// Selector 0 picks entries that are not marked for deletion, and any other value picks the marked
// ones, so no selector picks both.
bool MarkAgrees(const ObjEntry* e, int selector) { return selector == 0 ? e->marked == 0 : e->marked != 0; }

// The volume name: the part of the high-level name after its first "/".
const char* VolumeOf(const ObjEntry* e) {
  // "PFX/VOL1" gives "VOL1"; a name without a slash is returned whole. The result points into the
  // entry, so it changes when the entry's name is rewritten.
  const char* slash = std::strchr(e->hl, '/');
  return slash != nullptr ? slash + 1 : e->hl;
}

// Only the given entry is tested, which for callers walking the list is a group's lead; the marks
// and class names of the other objects in the group are not looked at. The volume pattern counts
// only when byVolume is set.
bool Selected(const ObjEntry* e, const SmServVolRecord* r, bool byVolume) {
  if (!MarkAgrees(e, r->selector)) return false;
  if (r->classPattern != nullptr && !Matches(e->className, r->classPattern)) return false;
  if (byVolume && r->volPattern != nullptr && !Matches(VolumeOf(e), r->volPattern)) return false;
  return true;
}

// Cuts the text to fit and ends it with a null: size 4 with the five characters "ABCDE" stores
// "ABC". The size must be at least 1, because size - 1 is unsigned.
void Copy(char* out, size_t size, const char* text, size_t n) {
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Continues from the cursor while the selector and class pattern stay the same, and starts again
// at the head when either changes. A restart repeats no volume already handed out, because HandOut
// moves those to the done list.
ObjEntry* GetNextVolume(SmServObjLists* lists, const SmServVolRecord* r) {
  bool hasClass = r->classPattern != nullptr;
  bool changed = r->selector != lists->lastSelector || hasClass != (lists->hadClass != 0) ||
                 (hasClass && std::strncmp(r->classPattern, lists->lastClass, sizeof lists->lastClass) != 0);
  if (changed) {
    lists->todo.cursor = lists->todo.first;
    lists->lastSelector = r->selector;
    lists->hadClass = hasClass ? 1 : 0;
    Copy(lists->lastClass, sizeof lists->lastClass, hasClass ? r->classPattern : "",
         hasClass ? std::strlen(r->classPattern) : 0);
  }
  for (ObjEntry* e = lists->todo.cursor; e != nullptr; e = e->next) {
    if (Selected(e, r, false)) {
      lists->todo.cursor = e;
      return e;
    }
  }
  lists->todo.cursor = nullptr;
  return nullptr;
}

// Searches from the head whatever the cursor says. Clearing the remembered class makes a following
// GetNextVolume with a class pattern start from the head again.
ObjEntry* FindVolume(SmServObjLists* lists, const SmServVolRecord* r) {
  lists->hadClass = 0;
  lists->lastClass[0] = '\0';
  for (ObjEntry* e = lists->todo.first; e != nullptr; e = e->next)
    if (Selected(e, r, true)) return e;
  return nullptr;
}

// Sums up a group in its lead, fills the caller's record from it and moves the group to the done
// list. A null lead means nothing matched and gives 4, with the record untouched.
int HandOut(SmServObjLists* lists, ObjEntry* lead, SmServVolRecord* r) {
  if (lead == nullptr) return 4;
  uint64_t counted = 1;
  bool twoFirst = false;
  for (ObjEntry* g = lead->group; g != nullptr; g = g->next) {
    ++counted;
    // The total is built up in the lead itself, so a group may pass through here only once; a
    // second pass would add the followers' sizes again.
    lead->size += g->size;
    if (lead->attr == 0 && g->attr != 0) lead->attr = g->attr;
    if (g->first != 0) twoFirst = true;
  }
  int suspect = 0;
  // The lead's object count is believed only if the lead is a first object and no follower claims
  // to be one too. Otherwise the number of objects really found replaces it. With a stored count
  // of 3 and one follower, counted is 2, so the volume is suspect and count becomes 2.
  if (lead->first == 0 || twoFirst) {
    if (twoFirst) TRACE(TR_SESSION, "Found two first objects for volume %s\n", lead->hl);
    suspect = 1;
    lead->count = counted;
  } else if (counted != lead->count) {
    TRACE(TR_SESSION, "Wrong number of objects for volume %s\n", lead->hl);
    suspect = 1;
    lead->count = counted;
  }
  // For "PFX/VOL1" the slash is at offset 3, so the prefix is "PFX" and the volume name "VOL1".
  // Without a slash the prefix is empty.
  const char* slash = std::strchr(lead->hl, '/');
  size_t prefixLength = slash != nullptr ? static_cast<size_t>(slash - lead->hl) : 0;
  Copy(r->prefix, sizeof r->prefix, lead->hl, prefixLength);
  const char* volume = VolumeOf(lead);
  Copy(r->volumeName, sizeof r->volumeName, volume, std::strlen(volume));
  // The use code is the low-level name up to its first dot, or all of it if there is none.
  const char* dot = std::strchr(lead->ll, '.');
  Copy(r->useCode, sizeof r->useCode, lead->ll, dot != nullptr ? static_cast<size_t>(dot - lead->ll) : std::strlen(lead->ll));
  Copy(r->className, sizeof r->className, lead->className, std::strlen(lead->className));
  r->objId = lead->objId;
  r->size = lead->size;
  r->objects = lead->count;
  r->suspect = suspect;
  r->marked = lead->marked;
  r->insDate = lead->insDate;
  r->delDate = lead->delDate;
  r->attr = lead->attr;
  r->fsId = lead->fsId;
  r->objType = lead->objType;
  MoveToObjList(&lists->todo, lead, &lists->done);
  return 0;
}

// Compares the id of each lead only; the id of a follower inside a group finds nothing.
ObjEntry* FindVolToken(ObjList* list, uint64_t objId) {
  for (ObjEntry* e = list->first; e != nullptr; e = e->next)
    if (e->objId == objId) return e;
  return nullptr;
}

namespace {

// A descriptor for the target that covers every volume.
SmServSess* AllVolumes(const char* server) {
  InstallExchanges();
  SmServSess* d = sm::CreateSessionDesc(server, "*", kFsName, 5, 30);
  if (d == nullptr) return nullptr;
  std::snprintf(d->prefix, sizeof d->prefix, "*");
  d->openMode = SM_OPEN_VV_WHOLE;
  return d;
}

// Every object of the node into `list`: 0, 4 none, else the failure (the
// list is then freed).
int ReadAll(SmServSess* d, ObjList* list, bool traceAdds) {
  const char any[2] = {kMatchAny, '\0'};
  // Without a filespace id there is nothing to ask the target for, which counts as an empty result
  // and not as a failure.
  if (d->fsId == 0) return 4;
  int rc = DoArchQry(d, any, any, any, 4);
  if (rc != 0) return rc;
  int count = 0;
  rc = CollectArchQry(d, list, &count, traceAdds);
  if (rc != 0) {
    FreeObjList(list);
    return rc;
  }
  if (list->first == nullptr) return 4;
  // The first GetNextVolume depends on this: in zeroed lists, selector 0 without a class pattern
  // looks unchanged, so the cursor would not be reset and a null one would end the walk at once.
  list->cursor = list->first;
  return 0;
}

// A lost connection gives 8 whatever rc holds, even 0; otherwise 0 stays 0 and any other code
// becomes 2.
int Lost(const SmServSess* d, int rc) { return d->connFailed != 0 ? 8 : rc == 0 ? 0 : 2; }

// The target answers, or the session is restarted: 0, or the failure
// (1 when the restarted session may not write).
int Reachable(SmServSess* d) {
  if (sm::DoPing(d) == 0) return 0;
  d->connFailed = 0;
  int rc = sm::RestartSession(d);
  if (rc != 0) return rc;
  // A restarted session has signed on anew, so its write permission is checked again before any
  // change is attempted.
  if (d->readOnly != 0) {
    outMsgf(4370, d->targetName);
    return 1;
  }
  return 0;
}

}  // namespace

// Returns 0 with a filled list that the caller must free, 4 when the node has no objects there, 8
// when no session could be set up, or the query's own failure code. The node name is copied before
// sign-on, so it is set even if the conversation then fails.
int SmServGetObjsForServer(const char* server, char* nodeName, size_t nodeNameSize, ObjList* list) {
  SmServSess* d = AllVolumes(server);
  if (d == nullptr) return 8;
  if (nodeName != nullptr && nodeNameSize > 0) std::snprintf(nodeName, nodeNameSize, "%s", d->connectAs);
  d->levelByte = 106;
  int rc = sm::StartConversation(d, 1);
  if (rc != 0) {
    smServClose(d);
    return 8;
  }
  rc = ReadAll(d, list, true);
  if (rc != 0 && rc != 4) {
    TRACE(TR_SESSION, "ERROR <rc=%d> getting objects for ", rc);
    TRACE(TR_SESSION, "server <%s>.\n", server != nullptr ? server : "");
  }
  smServClose(d);
  return rc;
}

}  // namespace sv

// ---------------------------------------------------------------------------
// The reconciliation handle and the operations on a handed-out volume
// ---------------------------------------------------------------------------

int smServBeginReconcile(const char* server, SmServSess** handle, int* gracePeriod) {
  if (handle != nullptr) *handle = nullptr;
  TRACE(TR_SESSION, "In BeginReconcile, server <%s>\n", server != nullptr ? server : "");
  SmServSess* d = sv::AllVolumes(server);
  if (d == nullptr) return 2;
  int rc = sm::StartConversation(d, 1);
  if (rc != 0) {
    // The connection state has to be read before smServClose, since the descriptor is not to be
    // used after it.
    rc = d->connFailed != 0 ? 8 : 2;
    smServClose(d);
    return rc;
  }
  if (d->readOnly != 0) {
    outMsgf(4370, d->targetName);
    smServClose(d);
    return 1;
  }
  auto* lists = static_cast<SmServObjLists*>(PK_ALLOC(sizeof(SmServObjLists)));
  if (lists == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ObjListItem", static_cast<int>(sizeof(SmServObjLists)));
    smServClose(d);
    return 2;
  }
  std::memset(lists, 0, sizeof *lists);
  rc = sv::ReadAll(d, &lists->todo, false);
  if (rc != 0) {
    if (rc != 4) {
      TRACE(TR_SESSION, "ERROR getting virtual volumes.\n");
      rc = d->connFailed != 0 ? 8 : 2;
    }
    // Freeing the container is enough here: ReadAll leaves no entries behind when it does not
    // return 0.
    PK_FREE(lists);
    smServClose(d);
    return rc;
  }
  d->objLists = lists;
  if (gracePeriod != nullptr) *gracePeriod = static_cast<int>(d->fsInfo);
  if (handle != nullptr) *handle = d;
  return 0;
}

// The record works both ways: its selector and class pattern choose the volume, then its other
// fields are filled in. The volume pattern is ignored here, and 4 means no volume is left.
int smServNextVolume(SmServSess* d, SmServVolRecord* record) {
  if (d == nullptr || d->objLists == nullptr || record == nullptr) return 2;
  return sv::HandOut(d->objLists, sv::GetNextVolume(d->objLists, record), record);
}

int smServFindVolume(SmServSess* d, SmServVolRecord* record) {
  if (d == nullptr || d->objLists == nullptr || record == nullptr) return 2;
  return sv::HandOut(d->objLists, sv::FindVolume(d->objLists, record), record);
}

// Frees the entries of both lists before the container that holds them, then closes the session. A
// null handle is accepted.
int smServEndReconcile(SmServSess* d) {
  if (d == nullptr) return 0;
  if (d->objLists != nullptr) {
    sv::FreeObjList(&d->objLists->todo);
    sv::FreeObjList(&d->objLists->done);
    PK_FREE(d->objLists);
    d->objLists = nullptr;
  }
  smServClose(d);
  return 0;
}

// Only raises a flag, with an atomic release store; it does not close the session or free the
// lists.
int smServCancelReconcile(SmServSess* d) {
  if (d != nullptr) __atomic_store_n(&d->reconcileCancel, 1, __ATOMIC_RELEASE);
  return 0;
}

namespace {

// The handed-out group of a token after the target was reached: 0, or the
// result to return.
int GroupOf(SmServSess* d, uint64_t objId, sv::ObjEntry** group, bool lostIsEight) {
  if (d == nullptr || d->objLists == nullptr) return 2;
  int rc = sv::Reachable(d);
  if (rc != 0) return rc == 1 ? 1 : lostIsEight ? (d->connFailed != 0 || rc == 8 ? 8 : 2) : rc;
  *group = sv::FindVolToken(&d->objLists->done, objId);
  return *group != nullptr ? 0 : 4;
}

}  // namespace

// Renames all objects of the group in one transaction, so the target takes the new prefix for all
// or for none. With newPrefix "NEW", "OLD/VOL1" becomes "NEW/VOL1".
int smServRenameVirtVol(SmServSess* d, uint64_t objId, const char* newPrefix) {
  sv::ObjEntry* group = nullptr;
  int rc = GroupOf(d, objId, &group, true);
  if (rc != 0) return rc;
  if (DoBeginTxn(d) != 0) return sv::Lost(d, 2);
  char hl[sv::kHlMax + 1];
  bool failed = false;
  sv::ForGroup(group, [&](sv::ObjEntry* e) {
    // The walk over the group goes on after a failure, so the remaining objects are skipped here.
    if (failed) return;
    const char* slash = std::strchr(e->hl, '/');
    int n = std::snprintf(hl, sizeof hl, "%s%s", newPrefix != nullptr ? newPrefix : "", slash != nullptr ? slash : "");
    if (n < 0 || n >= static_cast<int>(sizeof hl) ||
        sv::DoArchRename(d, e->objId, hl, e->ll, e->fsId, e->objType) != 0)
      failed = true;
  });
  int reason = -1;
  // A failed rename ends the transaction with 0, which rolls it back, instead of 1. With the
  // connection gone there is nobody to ask, so the result is simply set to 2.
  int commit = d->connFailed == 0 ? CommitTxn(d, &reason, failed ? 0 : 1) : 2;
  if (failed) return sv::Lost(d, 2);
  if (commit != 0) {
    if (d->connFailed == 0) IssueTxnMsg(d, reason);
    return sv::Lost(d, 2);
  }
  // The handed-out names follow the target's.
  sv::ForGroup(group, [&](sv::ObjEntry* e) {
    const char* slash = std::strchr(e->hl, '/');
    std::snprintf(hl, sizeof hl, "%s%s", newPrefix != nullptr ? newPrefix : "", slash != nullptr ? slash : "");
    std::memcpy(e->hl, hl, sizeof e->hl);
  });
  return 0;
}

// The group leaves the done list only after the target has deleted it. After a failure the token
// stays usable for another try; after success it gives 4.
int smServDeleteVirtVol(SmServSess* d, uint64_t objId) {
  sv::ObjEntry* group = nullptr;
  int rc = GroupOf(d, objId, &group, true);
  if (rc != 0) return rc;
  rc = sv::DoVirtVolDel(d, group);
  if (rc != 0) return sv::Lost(d, rc);
  sv::RemoveFromObjList(&d->objLists->done, group);
  return 0;
}

// The local marks are set only once the target has accepted the change, so they do not run ahead
// of it. The group stays on the done list and can be made active again by the same token.
int smServMarkVolDelete(SmServSess* d, uint64_t objId) {
  sv::ObjEntry* group = nullptr;
  int rc = GroupOf(d, objId, &group, false);
  if (rc != 0) return rc;
  rc = sv::MarkObjects(d, group, 1);
  if (rc != 0) return sv::Lost(d, rc);
  sv::ForGroup(group, [](sv::ObjEntry* e) { e->marked = 1; });
  return 0;
}

// Unlike smServMarkVolDelete, a failure of MarkObjects is returned as it is, without being reduced
// to 8 or 2.
int smServMarkVolActive(SmServSess* d, uint64_t objId) {
  sv::ObjEntry* group = nullptr;
  int rc = GroupOf(d, objId, &group, false);
  if (rc != 0) return rc;
  rc = sv::MarkObjects(d, group, 0);
  if (rc == 0) sv::ForGroup(group, [](sv::ObjEntry* e) { e->marked = 0; });
  return rc;
}

// ---------------------------------------------------------------------------
// The display
// ---------------------------------------------------------------------------

namespace {

// Splits the value into its low and high halves: 0x100000002 becomes low 2 and high 1.
const char* Number(uint64_t value, char* buffer) {
  return I64toCh(HiLo64{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}, buffer, 10);
}

void ShowObjects(OutputStream* out, sv::ObjList* list) {
  int volume = 0;
  for (sv::ObjEntry* lead = list->first; lead != nullptr; lead = lead->next) {
    outPrintf(out, "VIRTUAL VOLUME: %d~", ++volume);
    sv::ForGroup(lead, [&](sv::ObjEntry* e) {
      // Several numbers are formatted within one outPrintf call, so each needs its own buffer; a
      // shared one would be overwritten before printing.
      char id[32], first[32], size[32], count[32], date[32], time[32];
      outPrintf(out, "  HL=%s,  LL=%s,  objId=%s,  firstObjId=%s~", e->hl, e->ll, Number(e->objId, id),
                Number(e->firstId, first));
      outPrintf(out, "  objSize=%s,  numObjects=%s,  when: %s on %s~", Number(e->size, size), Number(e->count, count),
                FmtTime(e->insDate, time), FmtDate(e->insDate, date));
      outPrintf(out, "  Marked For Delete: %s", e->marked != 0 ? "TRUE" : "FALSE");
      if (e->marked != 0)
        outPrintf(out, ", when: %s on %s~", FmtTime(e->delDate, time), FmtDate(e->delDate, date));
      else
        outPrintf(out, " ~");
    });
  }
}

}  // namespace

// Prints nothing if the session cannot be started or the query cannot be sent. A missing filespace
// id skips the query and is shown as no volumes found.
void smShowVirtVol(OutputStream* out, const char* server) {
  SmServSess* d = sv::AllVolumes(server);
  if (d == nullptr) return;
  if (sm::StartConversation(d, 1) != 0) {
    smServClose(d);
    return;
  }
  sv::ObjList list{};
  const char any[2] = {sv::kMatchAny, '\0'};
  if (d->fsId != 0 && sv::DoArchQry(d, any, any, any, 4) != 0) {
    smServClose(d);
    return;
  }
  int rc = 0;
  if (d->fsId != 0) {
    sv::ArchAnswer a;
    for (;;) {
      int next = sv::NextArchQryObj(d, &a);
      if (next == 4) break;
      if (next != 0) {
        rc = next;
        break;
      }
      // After an entry could not be added, the remaining answers are still read but no longer
      // stored, and the first error is kept.
      if (rc == 0) rc = sv::AddToObjList(&list, &a);
    }
  }
  if (rc != 0)
    outPrintf(out, "ERROR getting virtual volumes.~");
  else if (list.first == nullptr)
    outPrintf(out, "NO virtual volumes found.~");
  else {
    outPrintf(out, "Virtual volumes on server: %s.~", d->targetName);
    ShowObjects(out, &list);
  }
  // Reached after errors too, so entries gathered before a failure are freed although they were
  // not shown.
  sv::FreeObjList(&list);
  smServClose(d);
}
