// The lists of scheduled windows that somebody waits for or runs: the
// waiters of DEFINE CLIENTACTION and the administrative-run list of the
// command scheduler. See schedule/README.md ("Client actions").
#include <cstring>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"

// Builds, orders, searches and frees the elements of doubly linked lists kept sorted by node id,
// domain, schedule and start date. Creation returns an unlinked element, or null when memory runs
// out; insertion links it at its sorted place, and removal unlinks and frees it. Insertion and
// search share one comparison, so the key fields of a linked element must not change.
csEventElem* CsCreateEventElem(int32_t nodeId, const char* domain, const char* schedule, PackedDate start,
                               int withCondition) {
  auto* e = static_cast<csEventElem*>(PK_ALLOC(sizeof(csEventElem)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "csEventElem", static_cast<int>(sizeof(csEventElem)));
    return nullptr;
  }
  std::memset(static_cast<void*>(e), 0, sizeof(csEventElem));
  e->nodeId = nodeId;
  std::snprintf(e->domain, sizeof e->domain, "%s", domain != nullptr ? domain : "");
  std::snprintf(e->schedule, sizeof e->schedule, "%s", schedule != nullptr ? schedule : "");
  e->start = start;
  if (withCondition) {
    pkCreateCondition(&e->condition);
    e->hasCondition = 1;
  }
  return e;
}

// Returns -1, 0 or 1 as the element sorts before, with or after the key; a later field counts only
// when all earlier ones are equal. Both names must be non-null.
int CompareEventElem(const csEventElem* e, int32_t nodeId, const char* domain, const char* schedule,
                     PackedDate start) {
  if (e->nodeId != nodeId) return e->nodeId < nodeId ? -1 : 1;
  int c = std::strcmp(e->domain, domain);
  if (c == 0) c = std::strcmp(e->schedule, schedule);
  if (c == 0) c = CmpDate(e->start, start);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void CsInsertEventElem(csEventElem* element, csEventElem** list) {
  csEventElem* previous = nullptr;
  csEventElem* at = *list;
  // Passing equal keys too puts a duplicate behind those already there: inserting node 5 into 3,
  // 5, 7 with otherwise equal keys gives 3, 5, new 5, 7.
  while (at != nullptr &&
         CompareEventElem(at, element->nodeId, element->domain, element->schedule, element->start) <= 0) {
    previous = at;
    at = at->next;
  }
  element->previous = previous;
  element->next = at;
  if (at != nullptr) at->previous = element;
  if (previous != nullptr)
    previous->next = element;
  else
    *list = element;
}

csEventElem* CsFindEventElem(int32_t nodeId, const char* domain, const char* schedule, PackedDate start,
                             csEventElem* first) {
  for (csEventElem* e = first; e != nullptr; e = e->next) {
    int c = CompareEventElem(e, nodeId, domain, schedule, start);
    if (c == 0) return e;
    // The list is sorted, so once an element is greater than the key no match can follow.
    if (c > 0) break;
  }
  return nullptr;
}

void CsRemoveEventElem(csEventElem* element, csEventElem** list) {
  if (element == nullptr) return;
  // An element that was never inserted has null links and is not the head, so the list stays
  // untouched and the element is just freed.
  if (element->previous != nullptr)
    element->previous->next = element->next;
  else if (*list == element)
    *list = element->next;
  if (element->next != nullptr) element->next->previous = element->previous;
  TRACE(TR_SCHEDWAIT, "Schedule %s for nodeId %d has been removed.\n", element->schedule,
        static_cast<int>(element->nodeId));
  // The condition lives inside the element, so it has to be destroyed before the memory goes.
  if (element->hasCondition) pkDestroyCondition(&element->condition);
  PK_FREE(element);
}
