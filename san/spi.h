// spi: the storage plug-in interface (NAS and server-free function tables).
#pragma once

#include <cstdint>

// The handle of the storage plug-in of `pluginType` (1 NAS, 3 server-free)
// in the low 16 bits and the type in the high 16 bits; the low word is 0
// when no plug-in record exists.
uint32_t spiGetHandle(int pluginType);

// 1 when the storage plug-in of `pluginType` (1 NAS) is loaded and ready.
int spiIsAvailable(int pluginType);
constexpr int SPI_PLUGIN_NAME_SIZE = 64;
// The plug-in module's name for messages into `name` (SPI_PLUGIN_NAME_SIZE
// bytes); returns `name`.
char* spiGetPluginName(int pluginType, char* name);
