// Volume element lists: a hash of 256 buckets by the low 8 bits of the
// volume id, each bucket a circular doubly linked list entered at its head.
// The list owns its elements and does no locking: each user guards its list
// with a mutex of its own.
#include "bitfile/bf.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {
// Keeps volume elements findable by id and lets callers walk them in id order, though the buckets
// themselves are unordered. bfVolListInit must come first; until then, and again after
// bfDestroyVolList, the bucket table is to be null, which the add, find and destroy calls test
// for. Links are never null while an element is listed, so walks end on returning to the head.
// Adding hands an element to the list, and removing hands it back to the caller.
constexpr int kNoMemory = 83;
constexpr int kBadArguments = 87;
constexpr int32_t kDiskStrategy = 10;

// The cast to unsigned keeps the index within 0 to 255 for negative ids too: 258 gives 2 and -1
// gives 255.
int Bucket(int32_t volId) { return static_cast<int>(static_cast<uint32_t>(volId) & 0xFF); }
}  // namespace

int bfVolListInit(bfVolList* list) {
  if (list == nullptr) return kBadArguments;
  // Set before the allocation, so a failed start leaves an empty list with a null table.
  list->count = 0;
  const size_t size = sizeof(bfVolElement*) * BF_VOL_LIST_BUCKETS;
  list->buckets = static_cast<bfVolElement**>(PK_ALLOC(size));
  if (list->buckets == nullptr) {
    OUT_DIAG("Insufficient memory to initialize volume element list description.~");
    return kNoMemory;
  }
  for (int i = 0; i < BF_VOL_LIST_BUCKETS; ++i) list->buckets[i] = nullptr;
  return 0;
}

// Links the caller's element itself, without a copy, so it must come from PK_ALLOC if
// bfDestroyVolList is to free it. Duplicate ids are not refused; the newest is found first.
int bfVolListAdd(bfVolElement* element, bfVolList* list) {
  if (element == nullptr || list == nullptr || list->buckets == nullptr) return kBadArguments;
  // A reference to the bucket's slot, so assigning head below changes the table.
  bfVolElement*& head = list->buckets[Bucket(element->volId)];
  if (head == nullptr) {
    // A lone element points to itself both ways, which bfVolListRemove uses to recognise it.
    element->next = element;
    element->previous = element;
  } else {
    // Just before the head, that is at the end of the circle, and then the
    // new head.
    element->next = head;
    element->previous = head->previous;
    head->previous->next = element;
    head->previous = element;
  }
  head = element;
  ++list->count;
  return 0;
}

// Unlinks the element without freeing it; the caller owns it from here on.
void bfVolListRemove(bfVolElement* element, bfVolList* list) {
  // An element that is not listed is a program error; the condition is
  // named as the process's stop message gives it.
  if (bfFindElement(element->volId, list, bfFindEqual) == nullptr)
    pkLogicAbort("bfFindElement( elementP->volId, vlDescP, bfFindEqual ) != NULL", __FILE__, __LINE__, "BFVLST04");
  bfVolElement*& head = list->buckets[Bucket(element->volId)];
  if (element->next == element) {
    head = nullptr;
  } else {
    element->previous->next = element->next;
    element->next->previous = element->previous;
    // The slot must not keep pointing at an element that has left the circle.
    if (head == element) head = element->next;
  }
  // Cleared only after the neighbours are joined, since that step reads both links.
  element->next = nullptr;
  element->previous = nullptr;
  --list->count;
}

// With bfFindEqual one bucket is searched; any other mode finds the lowest id above volId, or null
// at the end. Listing 3, 256 and 300, a search from 3 gives 256, and from 256 gives 300.
bfVolElement* bfFindElement(int32_t volId, bfVolList* list, int mode) {
  if (list == nullptr || list->buckets == nullptr) return nullptr;
  if (mode == bfFindEqual) {
    bfVolElement* head = list->buckets[Bucket(volId)];
    if (head == nullptr) return nullptr;
    bfVolElement* e = head;
    do {
      if (e->volId == volId) return e;
      e = e->next;
    } while (e != head);
    return nullptr;
  }
  bfVolElement* best = nullptr;
  // Hash order is not id order, so all buckets must be looked at before the best is known.
  for (int b = 0; b < BF_VOL_LIST_BUCKETS; ++b) {
    bfVolElement* head = list->buckets[b];
    if (head == nullptr) continue;
    bfVolElement* e = head;
    do {
      if (e->volId > volId && (best == nullptr || e->volId < best->volId)) best = e;
      e = e->next;
    } while (e != head);
  }
  return best;
}

// Takes the head of the first bucket in use, so the bucket number decides and not the whole id: of
// 5 and 256, 256 in bucket 0 comes out first. The caller must free the element; null means the
// list is empty.
bfVolElement* bfFindAndRemoveLowestItem(bfVolList* list) {
  if (list == nullptr || list->buckets == nullptr) return nullptr;
  for (int b = 0; b < BF_VOL_LIST_BUCKETS; ++b) {
    bfVolElement* head = list->buckets[b];
    if (head == nullptr) continue;
    bfVolListRemove(head, list);
    return head;
  }
  return nullptr;
}

void bfDestroyVolList(bfVolList* list) {
  if (list == nullptr || list->buckets == nullptr) return;
  for (int i = 0; i < BF_VOL_LIST_BUCKETS; ++i) {
    bfVolElement* head = list->buckets[i];
    if (head == nullptr) continue;
    // The head's previous is the last element, so the walk below ends at null and never compares
    // with freed memory.
    head->previous->next = nullptr;  // open the circle
    for (bfVolElement* e = head; e != nullptr;) {
      bfVolElement* next = e->next;
      PK_FREE(e);
      e = next;
    }
  }
  PK_FREE(list->buckets);
  // A null table makes a second call harmless. The descriptor itself stays with the caller.
  list->buckets = nullptr;
  list->count = 0;
}

void ShowElement(const bfVolElement* element, int number, const char* prefix) {
  if (prefix == nullptr) prefix = "";
  if (element == nullptr) {
    outPrintf(nullptr, "element == NULL\n");
    return;
  }
  outPrintf(nullptr, "%s  -->Element %d at %p<--\n", prefix, number, static_cast<const void*>(element));
  outPrintf(nullptr, "%s  next: %p  previous: %p\n", prefix, static_cast<const void*>(element->next),
            static_cast<const void*>(element->previous));
  // Any strategy other than the disk value is shown as SEQUENTIAL.
  outPrintf(nullptr, "%s  volId: %d  poolId: %d  strategy: %s\n", prefix, static_cast<int>(element->volId),
            static_cast<int>(element->poolId), element->strategy == kDiskStrategy ? "DISK" : "SEQUENTIAL");
  outPrintf(nullptr, "%s  start: %d  offset: %d\n", prefix, static_cast<int>(element->start),
            static_cast<int>(element->offset));
}

void bfShowVolList(bfVolList* list, const char* prefix) {
  if (list == nullptr) return;
  if (prefix == nullptr) prefix = "";
  outPrintf(nullptr, "%s Vollist descriptor %p for hash table %p.\n", prefix, static_cast<void*>(list),
            static_cast<void*>(list->buckets));
  outPrintf(nullptr, "%s List element count = %d.\n", prefix, static_cast<int>(list->count));
  if (list->buckets == nullptr) return;
  // Counts on across buckets, so the last number shown can be checked against the list's count.
  int number = 0;
  for (int b = 0; b < BF_VOL_LIST_BUCKETS; ++b) {
    bfVolElement* head = list->buckets[b];
    if (head == nullptr) continue;
    const bfVolElement* e = head;
    do {
      ShowElement(e, ++number, prefix);
      e = e->next;
    } while (e != head);
  }
}

// This list is linked singly and ends at null, unlike the volume circles, so an empty one prints
// just the closing line.
void BfShowClusterList(const bfProcClusterEntry* first, const char* prefix) {
  if (prefix == nullptr) prefix = "";
  auto flag = [](int32_t value) { return value != 0 ? "True" : "False"; };
  for (const bfProcClusterEntry* e = first; e != nullptr; e = e->next)
    outPrintf(nullptr,
              "%s  srvId %d, ck1 %d, ck2 %d, damaged: %s, underAge: %s, damMigDelay %d, migContMode: %s, "
              "inUse %s~~",
              prefix, static_cast<int>(e->srvId), static_cast<int>(e->ck1), static_cast<int>(e->ck2),
              flag(e->damaged), flag(e->underAge), static_cast<int>(e->damMigDelay), flag(e->migContMode),
              flag(e->inUse));
  outPrintf(nullptr, "%s~", prefix);
}
