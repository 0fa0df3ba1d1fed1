// Stand-in for the media-wait callback of the storage-pool processes' move
// controls until those processes are built: it records no wait, so a
// remote operation's query shows none.
#include "bitfile/af_remote_int.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT void AfMoveEvent(void*, int, void*) {}
