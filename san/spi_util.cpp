// The storage plug-in accessors and the services offered to plug-in modules.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "san/spi.h"

const char* const spiNames[SPI_VECTOR_SLOTS] = {
    "spiGlobalInit",     "spiSessInit",       "spiSessTerm",        "spiPrioritizeDrives", "spiBeginStore",
    "spiStoreSeg",       "spiBeginRtrv",      "spiRtrvSeg",         "spiTapeOpen",         "spiTapeREW",
    "spiTapeFSF",        "spiTapeBSF",        "spiTapeEOF",         "spiTapeOFF",          "spiTapeWriteLabel",
    "spiTapeReadLabel",  "spiTapeClose",      "spiDefineStore",     "spiDefineRtrv",       "spiGetNextFilesystem",
    "spiGetScsiInfo",    "spiGetScsiState",   "spiRemoteIoctl",     "spiScsiOpen",         "spiScsiClose",
    "spiScsiSetTarget",  "spiSetWindow",      "spiGetNasInfo",      "spiValidateDevice",   "spiVersion",
    "spiConfigGetTapeInfo",
};

namespace {

constexpr int kTextSize = 1024;

// The part of the plug-in record for `pluginType`, or null.
SpiPluginPart* PluginPart(int pluginType) {
  auto* record = static_cast<SpiPluginRecord*>(pkGetAnchor(ANCHOR_PLUGIN));
  if (record == nullptr) return nullptr;
  if (pluginType == SPI_TYPE_NAS) return &record->part[0];
  if (pluginType == SPI_TYPE_SERVERFREE) return &record->part[1];
  return nullptr;
}

// The status of the server-free component: 3 would mean ready. This program
// has no server-free component that becomes ready, so it is always 0.
int ServerFreeStatus() { return 0; }

}  // namespace

SpiFuncs* spiGetFuncs(int pluginType) {
  // A part whose module is not loaded (handle 0) offers no vector: its
  // slots hold nothing to call.
  SpiPluginPart* part = PluginPart(pluginType);
  return part != nullptr && part->handle != 0 ? &part->funcs : nullptr;
}

uint32_t spiGetHandle(int pluginType) {
  SpiPluginPart* part = PluginPart(pluginType);
  return part != nullptr ? part->handle : 0;
}

int spiIsAvailable(int pluginType) {
  if (pkGetAnchor(ANCHOR_PLUGIN) == nullptr) return 0;
  if (pluginType == SPI_TYPE_NAS) return spiGetHandle(SPI_TYPE_NAS) != 0 ? 1 : 0;
  if (pluginType == SPI_TYPE_SERVERFREE) return ServerFreeStatus() == 3 ? 1 : 0;
  return 0;
}

char* spiGetPluginName(int pluginType, char* name) {
  if (name == nullptr) return name;
  const char* text = pluginType == SPI_TYPE_NAS          ? "NAS-NDMP"
                     : pluginType == SPI_TYPE_SERVERFREE ? "ServerFree"
                                                         : "UNKNOWN";
  std::snprintf(name, SPI_PLUGIN_NAME_SIZE, "%s", text);
  return name;
}

void* spiAlloc(const char* file, int line, size_t size) { return pkAllocTracked(file, line, size); }

void spiFree(const char* file, int line, void* block) { pkFreeTracked(file, line, block); }

namespace {

// A plug-in module's printf-style text, cut at kTextSize, to the trace or
// (`diagnostic`) to the server's diagnostics, under the module's file and
// line.
void Emit(bool diagnostic, const char* file, int line, const char* format, va_list args) {
  char text[kTextSize];
  std::vsnprintf(text, sizeof text, format, args);
  if (diagnostic) outDiagf(file, line, "%s", text);
  else TrPrintf(file, line, "%s", text);
}

}  // namespace

void spiTrace(const char* file, int line, const char* format, ...) {
  if (!TR_ENABLED(TR_SPI)) return;
  va_list args;
  va_start(args, format);
  Emit(false, file, line, format, args);
  va_end(args);
}

void spiTraceDetail(const char* file, int line, const char* format, ...) {
  if (!TR_ENABLED(TR_SPID)) return;
  va_list args;
  va_start(args, format);
  Emit(false, file, line, format, args);
  va_end(args);
}

void spiOutMsg(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(true, file, line, format, args);
  va_end(args);
}
