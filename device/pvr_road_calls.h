// The calls of the drive engines up the storage road. The device layer
// stands beneath sequential storage, storage services and the database
// backup; what its drive engines, mount points and idle work ask of them
// (a volume's access change after media failures, the end of an idle
// volume's use, the wake-up of the mount-point waiters, a volume's id, the
// volumes of device classes, the volume history's use of a name) goes
// through the vector of this header, which the start-up fills with those
// components' own functions when the program is loaded
// (startup/component_links.cpp). See device/README.md ("Calls up the
// floors").
#pragma once

#include <cstdint>

struct tmTxnDesc;
struct pvrMountDesc;
struct PvrRemoteSource;

// An empty slot answers as a component that is not there: asRemoveVol and
// asNotifyMPAgent do nothing, asWaitMountPoint (a SHARED library's wait of
// a library client for a mount point of sequential storage) answers
// PVR_ROAD_ABSENT, icIsVolumeUsed answers PVR_ROAD_ABSENT with
// the name taken as used, every other slot PVR_ROAD_ABSENT (a failure: no
// access is changed, no volume is found, no list is built).
constexpr int PVR_ROAD_ABSENT = -1;
struct PvrRoadCalls {
  int (*asMakeVolReadOnly)(const char* volName);
  int (*asMakeVolUnavailable)(int32_t volId);
  void (*asRemoveVol)(const char* volName);
  void (*asNotifyMPAgent)();
  int (*ssGetVolId)(tmTxnDesc* transaction, const char* volName, int32_t* volId);
  int (*ssGetVolListForDevClass)(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames);
  int (*icGetVolListForDevClass)(tmTxnDesc* transaction, char** classNames, int count, char*** list);
  int (*icIsVolumeUsed)(tmTxnDesc* transaction, const char* volName, int* used);
  int (*asWaitMountPoint)(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                          pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote);
};
// Copies the vector (null: every slot empty).
void pvrSetRoadCalls(const PvrRoadCalls* calls);

// The device layer's calls through the vector (device/pvr_road_calls.cpp),
// answering as above for an empty slot.
int PvrRoadMakeVolReadOnly(const char* volName);
int PvrRoadMakeVolUnavailable(int32_t volId);
void PvrRoadRemoveVol(const char* volName);
void PvrRoadNotifyMPAgent();
int PvrRoadGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId);
int PvrRoadGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames);
int PvrRoadGetHistoryVolListForDevClass(tmTxnDesc* transaction, char** classNames, int count, char*** list);
int PvrRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used);
int PvrRoadWaitMountPoint(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                          pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote);
