// Stand-ins for the inventory update queue until the inventory is built: no
// queue can be created, so there is never one to apply; a queue handed in
// anyway is refused (the inventory is not available).
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imUpdateInventory(void* queue, SessionDescriptor* session, tmTxnDesc* transaction) {
  (void)session;
  (void)transaction;
  return queue == nullptr ? 0 : 20;
}

ZOZ_NOT_BUILT void imDestroyUpdateQueue(void** queue) {
  if (queue != nullptr) *queue = nullptr;
}
