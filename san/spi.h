// spi: the storage plug-in interface (NAS and server-free function tables).
//
// Data movement that a data mover performs for the server (NAS file servers
// over NDMP, server-free copy agents, tape and library operations through a
// data mover) goes through storage plug-in modules. A module is loaded
// outside this program and offers a vector of SPI_VECTOR_SLOTS entry points;
// the loaded plug-ins are kept in a `SpiPluginRecord` in anchor slot 29
// (ANCHOR_PLUGIN). This program never fills that slot: every accessor then
// answers that there is no plug-in.
#pragma once

#include <cstdint>

#include "san/dd.h"

constexpr int SPI_TYPE_NAS = 1;          // "NAS-NDMP"
constexpr int SPI_TYPE_SERVERFREE = 3;   // "ServerFree"
constexpr int SPI_VECTOR_SLOTS = 31;

// The slot names of the vector, in slot order.
extern const char* const spiNames[SPI_VECTOR_SLOTS];

// The connection record of a plug-in session: the data mover's high-level
// address, user id, password and port. The password travels only to the
// module; it is never traced or shown.
struct SpiConnection {
  const char* hlAddress;
  const char* userId;
  const char* password;
  int port;
};

// The reader callback of a store: fills up to `size` bytes of `buffer` with
// the next bytes of the segment and sets `got`; 0 with `got` 0 at the end of
// the data, non-zero when the data cannot be read.
typedef int (*SpiReader)(void* context, char* buffer, uint32_t size, uint32_t* got);
// The writer callback of a retrieve: takes `length` bytes; non-zero when they
// cannot be written.
typedef int (*SpiWriter)(void* context, const char* buffer, uint32_t length);

// Buffer sizes of the file-system query (slot 19): name and second text.
constexpr int SPI_FS_NAME_SIZE = 1025;
constexpr int SPI_FS_TEXT_SIZE = 65;

// The 31 entry points of a plug-in, in slot order; each answers 0 for success.
// Sessions are the module's own handles.
struct SpiFuncs {
  int (*spiGlobalInit)(uint32_t handle);                                                     // 0
  int (*spiSessInit)(uint32_t handle, void** session, int flags, const SpiConnection* conn);  // 1
  int (*spiSessTerm)(void* session);                                                         // 2
  int (*spiPrioritizeDrives)(void* session);                                                 // 3
  int (*spiBeginStore)(void* session, int count);                                            // 4
  int (*spiStoreSeg)(void* session, SpiReader reader, void* context, uint64_t* bytes, void* moverArg);  // 5
  int (*spiBeginRtrv)(void* session, int count);                                             // 6
  int (*spiRtrvSeg)(void* session, SpiWriter writer, void* context, uint64_t* bytes);        // 7
  int (*spiTapeOpen)(void* session, const char* device, int mode);                           // 8
  int (*spiTapeREW)(void* session);                                                          // 9
  int (*spiTapeFSF)(void* session, int count);                                               // 10
  int (*spiTapeBSF)(void* session, int count);                                               // 11
  int (*spiTapeEOF)(void* session, int count);                                               // 12
  int (*spiTapeOFF)(void* session);                                                          // 13
  int (*spiTapeWriteLabel)(void* session, const char* buffer, int length, int* written);     // 14
  int (*spiTapeReadLabel)(void* session, char* buffer, int length, int* got);                // 15
  int (*spiTapeClose)(void* session);                                                        // 16
  int (*spiDefineStore)(void* session, const void* description);                             // 17
  int (*spiDefineRtrv)(void* session, const void* description);                              // 18
  // name (SPI_FS_NAME_SIZE bytes), second text (SPI_FS_TEXT_SIZE bytes),
  // capacity, occupancy: 0 for each file system, 7 after the last.
  int (*spiGetNextFilesystem)(void* session, char* name, char* text, uint64_t* capacity, uint64_t* occupancy);  // 19
  int (*spiGetScsiInfo)(void* session);                                                      // 20
  int (*spiGetScsiState)(void* session, int* scsiId, int* lun);                              // 21
  DdExecutor spiRemoteIoctl;  // 22: executes one SCSI command; its context is the session
  int (*spiScsiOpen)(void* session, const char* device);                                     // 23
  int (*spiScsiClose)(void* session);                                                        // 24
  int (*spiScsiSetTarget)(void* session);                                                    // 25
  int (*spiSetWindow)(void* session);                                                        // 26
  // texts[0] and texts[1] are set to the module's texts (callers copy up to
  // 16 and 64 characters).
  int (*spiGetNasInfo)(void* session, const char** texts);                                   // 27
  // isLibrary 1 for a library; `corrected` (65 bytes) receives a corrected name.
  int (*spiValidateDevice)(void* session, const char* device, int isLibrary, char* corrected);  // 28
  int (*spiVersion)(void* session);                                                          // 29
  int (*spiConfigGetTapeInfo)(void* session, const char* device, int* result);               // 30
};

// One loaded plug-in: its vector and the module's handle (non-zero when the
// module is loaded).
struct SpiPluginPart {
  SpiFuncs funcs;
  uint32_t handle;
};

// The record of anchor slot 29: type 1 first, type 3 after it.
struct SpiPluginRecord {
  SpiPluginPart part[2];
};

// The vector of plug-in 1 or 3; null for other types, without a record, or
// when that plug-in's module is not loaded (its handle is 0).
SpiFuncs* spiGetFuncs(int pluginType);

// The module handle of plug-in 1 or 3; 0 for other types or without a record.
uint32_t spiGetHandle(int pluginType);

// With no record 0; type 1: 1 when plug-in 1's handle is not 0; type 3: 1 when
// the server-free component reports status 3 (which it never does in this
// program); other types 0.
int spiIsAvailable(int pluginType);
constexpr int SPI_PLUGIN_NAME_SIZE = 64;
// "NAS-NDMP" for type 1, "ServerFree" for type 3, "UNKNOWN" otherwise, into
// `name` (SPI_PLUGIN_NAME_SIZE bytes); returns `name`.
char* spiGetPluginName(int pluginType, char* name);

// Services offered to a module, with the module's source file and line.
void* spiAlloc(const char* file, int line, size_t size);
void spiFree(const char* file, int line, void* block);
// A trace line when trace class SPI (spiTrace) or SPID (spiTraceDetail) is
// on; the text is cut at 1023 characters.
void spiTrace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void spiTraceDetail(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The text as an internal diagnostic.
void spiOutMsg(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
