// Stand-ins until the inventory is built: no no-query restore runs, so none
// can take another sender.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT imRestCtl* imFindRestCtlP(PackedDate /*timestamp*/) { return nullptr; }
ZOZ_NOT_BUILT imRestCtl* imInitRestoreObjects(imRestCtl* /*restore*/, int* noMemory) {
  if (noMemory != nullptr) *noMemory = 0;
  return nullptr;
}
ZOZ_NOT_BUILT int imSetRestoreKeyNames(imRestCtl* /*sender*/, const imRestCtl* /*restore*/) { return 14; }
ZOZ_NOT_BUILT int imRegisterRestore(imRestCtl* /*restore*/, imRestCtl* /*sender*/) { return 14; }
ZOZ_NOT_BUILT void imDeRegisterRestore(imRestCtl* /*restore*/, imRestCtl* /*sender*/) {}
ZOZ_NOT_BUILT void imTerminateRestoreObjects(imRestCtl* /*sender*/) {}
