// Stand-in for the inventory calls that the changes of an inventory batch
// make on the database server, until the inventory's update services are
// built: every change answers that the inventory is not available, so such
// a batch never reports success.
#include "kernel/notbuilt.h"
#include "table/tb.h"
#include "table/tb_int.h"

ZOZ_NOT_BUILT int tb::ServeInventoryChange(SessionDescriptor*, tmTxnDesc*, const InvOpEntryFields&,
                                           const unsigned char*, int, uint32_t, PackedDate) {
  return TB_NOT_AVAILABLE;
}
