// Stand-in for the storage plug-in until it is built: there is no plug-in
// record (anchor slot 29 stays empty), so no plug-in offers a handle.
#include "kernel/notbuilt.h"
#include "san/spi.h"

ZOZ_NOT_BUILT uint32_t spiGetHandle(int pluginType) { return static_cast<uint32_t>(pluginType & 0xFFFF) << 16; }
