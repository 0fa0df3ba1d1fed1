// Stand-ins for what node registration and removal ask of the SAN layer
// until data movers and the NAS plug-in are built: no node has a data mover
// and the NAS module is not available.
#include <cstdio>

#include "kernel/notbuilt.h"
#include "san/na.h"
#include "san/spi.h"

ZOZ_NOT_BUILT int naObtainDmName(const char* nodeName, int purpose, char* name) {
  (void)nodeName;
  (void)purpose;
  if (name != nullptr) name[0] = '\0';
  return 10;
}

ZOZ_NOT_BUILT int spiIsAvailable(int pluginType) {
  (void)pluginType;
  return 0;
}

ZOZ_NOT_BUILT char* spiGetPluginName(int pluginType, char* name) {
  if (name != nullptr) std::snprintf(name, SPI_PLUGIN_NAME_SIZE, "%s", pluginType == 1 ? "NAS" : "SERVERFREE");
  return name;
}
