// Volume element lists: a hash of 256 chains by the low 8 bits of the volume
// id. The list owns its elements.
#include "bitfile/bf.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {
constexpr int kNoMemory = 83;
constexpr int kBadArguments = 87;

int Bucket(int32_t volId) { return static_cast<int>(static_cast<uint32_t>(volId) & 0xFF); }
}  // namespace

int bfVolListInit(bfVolList* list) {
  if (list == nullptr) return kBadArguments;
  list->count = 0;
  size_t size = sizeof(bfVolElement*) * BF_VOL_LIST_BUCKETS;
  list->buckets = static_cast<bfVolElement**>(PK_ALLOC(size));
  if (list->buckets == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVolList", static_cast<int>(size));
    return kNoMemory;
  }
  for (int i = 0; i < BF_VOL_LIST_BUCKETS; ++i) list->buckets[i] = nullptr;
  return 0;
}

int bfVolListAdd(bfVolElement* element, bfVolList* list) {
  if (element == nullptr || list == nullptr || list->buckets == nullptr) return kBadArguments;
  bfVolElement** head = &list->buckets[Bucket(element->volId)];
  element->next = *head;
  *head = element;
  ++list->count;
  return 0;
}

bfVolElement* bfFindElement(int32_t volId, bfVolList* list, int /*flag*/) {
  if (list == nullptr || list->buckets == nullptr) return nullptr;
  for (bfVolElement* e = list->buckets[Bucket(volId)]; e != nullptr; e = e->next)
    if (e->volId == volId) return e;
  return nullptr;
}

void bfDestroyVolList(bfVolList* list) {
  if (list == nullptr || list->buckets == nullptr) return;
  for (int i = 0; i < BF_VOL_LIST_BUCKETS; ++i) {
    bfVolElement* e = list->buckets[i];
    while (e != nullptr) {
      bfVolElement* next = e->next;
      PK_FREE(e);
      e = next;
    }
  }
  PK_FREE(list->buckets);
  list->buckets = nullptr;
  list->count = 0;
}
