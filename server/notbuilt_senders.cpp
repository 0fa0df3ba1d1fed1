// Stand-ins for the senders of schedule definitions until the configuration
// session that carries them is built: nothing is sent (not available).
#include "kernel/notbuilt.h"
#include "server/defverbs.h"

ZOZ_NOT_BUILT int smSendSchedule(const ScheduleDef*, SessionDescriptor*) { return 14; }
ZOZ_NOT_BUILT int smSendAdminSchedule(const AdminScheduleDef*, SessionDescriptor*) { return 14; }
