// The platform's Fibre Channel adapter functions. Each calls the entry of the
// loaded adapter library's function table; nothing in the program loads
// such a library, so without a table (or an entry) each answers 2.
#include "san/ps_hba.h"

// Forwards adapter calls to slots of an untyped function table that the caller supplies. Entry
// picks a slot and casts it to a signature, so an index and its function type must change
// together. The wrappers keep no state: the caller holds the table and passes the handle from
// psOpenFCAdpt to the attribute, mapping and inquiry calls until psCloseFCAdpt. The order of the
// names must match the HBA_FN_ values: HBA_GetFcpTargetMapping, for example, stands at position
// 17.
const char* const hbaNames[HBA_FUNCTION_COUNT] = {
    "HBA_GetVersion",           "HBA_LoadLibrary",
    "HBA_FreeLibrary",          "HBA_GetNumberOfAdapters",
    "HBA_GetAdapterName",       "HBA_OpenAdapter",
    "HBA_CloseAdapter",         "HBA_GetAdapterAttributes",
    "HBA_GetAdapterPortAttributes", "HBA_GetPortStatistics",
    "HBA_GetDiscoveredPortAttributes", "HBA_GetPortAttributesByWWN",
    "HBA_SendCTPassThru",       "HBA_GetEventBuffer",
    "HBA_SetRNIDMgmtInfo",      "HBA_GetRNIDMgmtInfo",
    "HBA_SendRNID",             "HBA_GetFcpTargetMapping",
    "HBA_GetFcpPersistentBinding", "HBA_SendScsiInquiry",
    "HBA_SendReportLUNs",       "HBA_SendReadCapacity",
    "HBA_RefreshInformation",   "HBA_ResetStatistics",
};

namespace {

template <typename Fn>
Fn Entry(HbaTable table, int index) {
  // A missing table and an empty slot both give null, so callers need just one test.
  if (table == nullptr || table[index] == nullptr) return nullptr;
  return reinterpret_cast<Fn>(table[index]);
}

}  // namespace

uint32_t psLoadFCLib(HbaTable table) {
  auto fn = Entry<HbaLoadLibraryFn>(table, HBA_FN_LOADLIBRARY);
  return fn != nullptr ? fn() : HBA_STATUS_NOT_SUPPORTED;
}

uint32_t psFreeFCLib(HbaTable table) {
  auto fn = Entry<HbaFreeLibraryFn>(table, HBA_FN_FREELIBRARY);
  return fn != nullptr ? fn() : HBA_STATUS_NOT_SUPPORTED;
}

uint32_t psGetNumFCAdpt(HbaTable table, uint32_t* count) {
  auto fn = Entry<HbaGetNumberOfAdaptersFn>(table, HBA_FN_GETNUMBEROFADAPTERS);
  // A null `count` gets the same answer as a missing entry, and the library is not called.
  if (fn == nullptr || count == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  *count = fn();
  return HBA_STATUS_OK;
}

uint32_t psGetFCAdptName(HbaTable table, uint32_t index, char* name) {
  auto fn = Entry<HbaGetAdapterNameFn>(table, HBA_FN_GETADAPTERNAME);
  if (fn == nullptr || name == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  // Emptied first, so that a call that fails without writing leaves an empty name.
  name[0] = '\0';
  uint32_t rc = fn(index, name);
  // Ends a name that fills the whole buffer. The write happens on failure too, so a buffer below
  // 256 bytes is overrun.
  name[255] = '\0';
  return rc;
}

uint32_t psOpenFCAdpt(HbaTable table, const char* name, uint32_t* handle) {
  auto fn = Entry<HbaOpenAdapterFn>(table, HBA_FN_OPENADAPTER);
  if (fn == nullptr || handle == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  *handle = fn(name);
  // The library reports a refusal as handle 0, which becomes status 1 here.
  return *handle != 0 ? HBA_STATUS_OK : HBA_STATUS_ERROR;
}

uint32_t psCloseFCAdpt(HbaTable table, uint32_t handle) {
  auto fn = Entry<HbaCloseAdapterFn>(table, HBA_FN_CLOSEADAPTER);
  if (fn == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  // The entry returns nothing, so the 0 below says only that it was called.
  fn(handle);
  return HBA_STATUS_OK;
}

uint32_t psGetFCAdptAttr(HbaTable table, uint32_t handle, HbaAdapterAttributes* attributes) {
  auto fn = Entry<HbaGetAdapterAttributesFn>(table, HBA_FN_GETADAPTERATTRIBUTES);
  return fn != nullptr && attributes != nullptr ? fn(handle, attributes) : HBA_STATUS_NOT_SUPPORTED;
}

uint32_t psGetFCPortAttr(HbaTable table, uint32_t handle, uint32_t port, HbaPortAttributes* attributes) {
  auto fn = Entry<HbaGetAdapterPortAttributesFn>(table, HBA_FN_GETADAPTERPORTATTRIBUTES);
  if (fn == nullptr || attributes == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  uint32_t rc = fn(handle, port, attributes);
  attributes->OSDeviceName[sizeof attributes->OSDeviceName - 1] = '\0';
  return rc;
}

uint32_t psGetFCPTargetMapping(HbaTable table, uint32_t handle, HbaFcpTargetMapping* mapping, uint32_t room) {
  auto fn = Entry<HbaGetFcpTargetMappingFn>(table, HBA_FN_GETFCPTARGETMAPPING);
  return fn != nullptr && mapping != nullptr ? fn(handle, mapping, room) : HBA_STATUS_NOT_SUPPORTED;
}

uint32_t psSendScsiInquiry(HbaTable table, uint32_t handle, HbaWwn portWwn, uint64_t fcpLun, uint32_t page,
                           void* response, uint32_t responseSize, void* sense, uint32_t senseSize) {
  auto fn = Entry<HbaSendScsiInquiryFn>(table, HBA_FN_SENDSCSIINQUIRY);
  if (fn == nullptr || response == nullptr) return HBA_STATUS_NOT_SUPPORTED;
  // The EVPD flag is derived from the page: page 0x83 sends flag 1, page 0 sends flag 0 for the
  // standard data. The VPD page numbered 0 therefore cannot be requested here.
  return fn(handle, portWwn, fcpLun, page != 0 ? 1 : 0, page, response, responseSize, sense, senseSize);
}

// The platform keeps no table of SCSI addresses and device names.
uint32_t psGetDeviceName(int, int, int, int, char* name) {
  if (name != nullptr) name[0] = '\0';
  return HBA_STATUS_NOT_SUPPORTED;
}
