// Stand-in for the end routine of the library-volume update's action item,
// until UPDATE LIBVOLUME records its changes as action items: no item of
// that code is ever made, so the routine has nothing to carry out.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT void MmsEndUpdateLibVolume(mmsAction*, int) {}
