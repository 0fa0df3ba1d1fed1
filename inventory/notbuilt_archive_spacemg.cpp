// Stand-in until the volume history is built: it answers that the
// operation is not available (a failure, never success or "no data").
#include "inventory/im_backup.h"
#include "kernel/notbuilt.h"

namespace im {

// The volumes of a backup set cannot be deleted from the volume history
// yet: a backup set stays.
ZOZ_NOT_BUILT int DelObjectSetVols(PackedDate, uint64_t) { return 3; }

}  // namespace im
