// Stand-ins for the 661X library type's check-in and labelling until they
// are built: the operation is not available (150).
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int FlagCheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int FlagLabelVolume(MmsLabelReq*) { return MMS_RC_NOT_SUPPORTED; }
