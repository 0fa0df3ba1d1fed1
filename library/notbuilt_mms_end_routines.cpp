// Stand-ins for the end routines of the media-management transaction's
// action items, until the definition, update and deletion of libraries
// and drives record their changes as action items: no item
// of these codes is ever made, so each routine has nothing to carry out.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT void MmsEndDefineLib(mmsAction*, int) {}
ZOZ_NOT_BUILT void MmsEndUpdateLib(mmsAction*, int) {}
ZOZ_NOT_BUILT void MmsEndDeleteLib(mmsAction*, int) {}
ZOZ_NOT_BUILT void MmsEndDefineDrive(mmsAction*, int) {}
ZOZ_NOT_BUILT void MmsEndUpdateDrive(mmsAction*, int) {}
ZOZ_NOT_BUILT void MmsEndDeleteDrive(mmsAction*, int) {}
