// The Fibre Channel host bus adapter layer: the records of the adapter
// library's calls that SAN discovery reads, the 24-entry function table of
// a loaded adapter library (in the order of hbaNames) and the platform
// functions that call through it. Each function answers an adapter status:
// 0 success, 2 not supported (no table, or the entry is empty), 7 more data
// (a target mapping with more entries than its room), others failures.
#pragma once

#include <cstdint>

constexpr uint32_t HBA_STATUS_OK = 0;
constexpr uint32_t HBA_STATUS_ERROR = 1;
constexpr uint32_t HBA_STATUS_NOT_SUPPORTED = 2;
constexpr uint32_t HBA_STATUS_MORE_DATA = 7;

constexpr int HBA_FUNCTION_COUNT = 24;
// Entries of the function table.
enum HbaFunctionIndex {
  HBA_FN_GETVERSION = 0,
  HBA_FN_LOADLIBRARY = 1,
  HBA_FN_FREELIBRARY = 2,
  HBA_FN_GETNUMBEROFADAPTERS = 3,
  HBA_FN_GETADAPTERNAME = 4,
  HBA_FN_OPENADAPTER = 5,
  HBA_FN_CLOSEADAPTER = 6,
  HBA_FN_GETADAPTERATTRIBUTES = 7,
  HBA_FN_GETADAPTERPORTATTRIBUTES = 8,
  HBA_FN_GETFCPTARGETMAPPING = 17,
  HBA_FN_SENDSCSIINQUIRY = 19,
  HBA_FN_SENDREPORTLUNS = 20,
};
extern const char* const hbaNames[HBA_FUNCTION_COUNT];

// A world-wide name, most significant byte first.
struct HbaWwn {
  uint8_t wwn[8];
};

// Adapter attributes (2192 bytes); NumberOfPorts is read.
struct HbaAdapterAttributes {
  char description[2048];
  HbaWwn nodeWwn;
  uint32_t vendorSpecificId;
  uint32_t NumberOfPorts;
  uint8_t reserved[128];
};
static_assert(sizeof(HbaAdapterAttributes) == 2192);

// Port attributes (632 bytes); OSDeviceName and NumberofDiscoveredPorts are
// read.
struct HbaPortAttributes {
  HbaWwn nodeWwn;
  HbaWwn portWwn;
  uint32_t portFcId;
  uint32_t portType;
  uint32_t portState;
  uint32_t supportedClass;
  char OSDeviceName[256];
  uint32_t portSpeed;
  uint32_t NumberofDiscoveredPorts;
  uint8_t reserved[336];
};
static_assert(sizeof(HbaPortAttributes) == 632);

// One FCP target mapping entry (296 bytes): the operating system's SCSI
// address and the Fibre Channel identity of the LUN.
struct HbaFcpMappingEntry {
  char osDeviceName[256];
  uint32_t scsiBus;
  uint32_t scsiTarget;
  uint32_t osLun;
  uint32_t fcId;
  HbaWwn nodeWwn;
  HbaWwn portWwn;
  uint64_t fcpLun;
};
static_assert(sizeof(HbaFcpMappingEntry) == 296);

// A target mapping: the number of entries the adapter knows, then as many
// entries as the caller made room for.
struct HbaFcpTargetMapping {
  uint32_t NumberOfEntries;
  uint32_t reserved;
  HbaFcpMappingEntry entry[1];
};

// Entries of the function table.
typedef uint32_t (*HbaLoadLibraryFn)();
typedef uint32_t (*HbaFreeLibraryFn)();
typedef uint32_t (*HbaGetNumberOfAdaptersFn)();
typedef uint32_t (*HbaGetAdapterNameFn)(uint32_t index, char* name);  // name of 256 bytes
typedef uint32_t (*HbaOpenAdapterFn)(const char* name);               // a handle, 0 when refused
typedef void (*HbaCloseAdapterFn)(uint32_t handle);
typedef uint32_t (*HbaGetAdapterAttributesFn)(uint32_t handle, HbaAdapterAttributes* attributes);
typedef uint32_t (*HbaGetAdapterPortAttributesFn)(uint32_t handle, uint32_t port, HbaPortAttributes* attributes);
// `room` is the number of entries the mapping has room for.
typedef uint32_t (*HbaGetFcpTargetMappingFn)(uint32_t handle, HbaFcpTargetMapping* mapping, uint32_t room);
typedef uint32_t (*HbaSendScsiInquiryFn)(uint32_t handle, HbaWwn portWwn, uint64_t fcpLun, uint8_t evpd,
                                         uint32_t page, void* response, uint32_t responseSize, void* sense,
                                         uint32_t senseSize);
typedef uint32_t (*HbaSendReportLunsFn)(uint32_t handle, HbaWwn portWwn, void* response, uint32_t responseSize,
                                        void* sense, uint32_t senseSize);

// The platform functions; `table` is the loaded library's table (may be
// null). Without a table or its entry each answers 2.
typedef void* const* HbaTable;
uint32_t psLoadFCLib(HbaTable table);
uint32_t psGetNumFCAdpt(HbaTable table, uint32_t* count);
uint32_t psGetFCAdptName(HbaTable table, uint32_t index, char* name);  // 256 bytes
uint32_t psOpenFCAdpt(HbaTable table, const char* name, uint32_t* handle);
uint32_t psCloseFCAdpt(HbaTable table, uint32_t handle);
uint32_t psFreeFCLib(HbaTable table);
uint32_t psGetFCAdptAttr(HbaTable table, uint32_t handle, HbaAdapterAttributes* attributes);
uint32_t psGetFCPortAttr(HbaTable table, uint32_t handle, uint32_t port, HbaPortAttributes* attributes);
uint32_t psGetFCPTargetMapping(HbaTable table, uint32_t handle, HbaFcpTargetMapping* mapping, uint32_t room);
// Page 0 asks for the standard data, any other value for that VPD page.
uint32_t psSendScsiInquiry(HbaTable table, uint32_t handle, HbaWwn portWwn, uint64_t fcpLun, uint32_t page,
                           void* response, uint32_t responseSize, void* sense, uint32_t senseSize);
// The operating system's device name of a SCSI address (65 bytes): 0, or 2
// when the platform cannot tell.
uint32_t psGetDeviceName(int port, int bus, int target, int lun, char* name);
