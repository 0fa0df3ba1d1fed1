// The in-memory list of this server's archive objects on another server:
// each volume's objects grouped under its object 1 (by the id of the first
// object that every object of a volume records). See server/README.md
// ("Volumes on another server").
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/sv_int.h"
#include "verb/vb.h"

namespace sv {

namespace {

// Low-level name ends in ".1" (".OBJ.1"), not ".11" or ".21".
bool EndsInObjectOne(const char* ll) {
  size_t n = std::strlen(ll);
  return n >= 2 && ll[n - 1] == '1' && ll[n - 2] == '.';
}

void FreeEntry(ObjEntry* e) {
  ObjEntry* g = e->group;
  while (g != nullptr) {
    ObjEntry* next = g->next;
    PK_FREE(g);
    g = next;
  }
  PK_FREE(e);
}

}  // namespace

int AddToObjList(ObjList* list, const ArchAnswer* a) {
  auto* e = static_cast<ObjEntry*>(PK_ALLOC(sizeof(ObjEntry)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ObjListItem", static_cast<int>(sizeof(ObjEntry)));
    return 3;
  }
  std::memset(e, 0, sizeof(*e));
  e->objId = a->objId;
  std::memcpy(e->hl, a->hl, sizeof e->hl);
  std::memcpy(e->ll, a->ll, sizeof e->ll);
  e->field21 = a->field21;
  e->fsId = a->fsId;
  e->objType = SmConvertFromNetObjType(a->objType);
  ObjInfo info;
  if (ParseInfo(a->info, a->infoLength, &info) != 0) {
    PK_FREE(e);
    return 2;
  }
  e->size = info.size;
  e->firstId = info.firstId;
  e->count = info.count;
  std::memcpy(e->className, info.className, sizeof e->className);
  std::memcpy(e->netIns, info.insDate, 7);
  SmConvertFromNetDate(info.insDate, &e->insDate);
  SmConvertFromNetDate(info.delDate, &e->delDate);
  e->marked = info.marked;
  e->attr = info.attr;
  e->first = EndsInObjectOne(e->ll) && e->count != 0 ? 1 : 0;

  if (list->first == nullptr) {
    list->first = list->last = e;
    return 0;
  }
  ObjEntry* prev = nullptr;
  ObjEntry* match = list->first;
  while (match != nullptr && match->firstId != e->firstId) {
    prev = match;
    match = match->next;
  }
  if (match == nullptr) {
    list->last->next = e;
    list->last = e;
    return 0;
  }
  if (e->first != 0) {
    // Object 1 leads its volume: the entry found and its group follow it.
    e->next = match->next;
    if (prev == nullptr)
      list->first = e;
    else
      prev->next = e;
    if (list->last == match) list->last = e;
    if (list->cursor == match) list->cursor = e;
    match->next = match->group;
    match->group = nullptr;
    e->group = match;
    return 0;
  }
  e->next = match->group;
  match->group = e;
  return 0;
}

namespace {
// Unlinks `entry` from the list's chain; false when it is not there.
bool Unlink(ObjList* list, ObjEntry* entry) {
  ObjEntry* prev = nullptr;
  ObjEntry* at = list->first;
  while (at != nullptr && at != entry) {
    prev = at;
    at = at->next;
  }
  if (at == nullptr) return false;
  if (prev == nullptr)
    list->first = entry->next;
  else
    prev->next = entry->next;
  if (list->last == entry) list->last = prev;
  if (list->cursor == entry) list->cursor = entry->next;
  return true;
}
}  // namespace

void MoveToObjList(ObjList* from, ObjEntry* entry, ObjList* to) {
  ObjEntry* following = entry->next;
  if (!Unlink(from, entry)) return;
  from->cursor = following;
  entry->next = nullptr;
  if (to->first == nullptr)
    to->first = entry;
  else
    to->last->next = entry;
  to->last = entry;
}

void RemoveFromObjList(ObjList* list, ObjEntry* entry) {
  if (!Unlink(list, entry)) return;
  FreeEntry(entry);
}

void FreeObjList(ObjList* list) {
  if (list == nullptr) return;
  ObjEntry* e = list->first;
  while (e != nullptr) {
    ObjEntry* next = e->next;
    FreeEntry(e);
    e = next;
  }
  list->first = list->last = list->cursor = nullptr;
}

}  // namespace sv
