// The calls of the SAN component up the floors, to the device layer and the
// node registry, through the vectors the start-up fills (san/README.md,
// "Calls up the floors").
#include "san/na.h"
#include "san/na_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill them from its own.
NaDeviceCalls gDevice;
NaNodeCalls gNode;

constexpr int kNotThere = -1;

}  // namespace

void naSetDeviceCalls(const NaDeviceCalls* calls) { gDevice = calls != nullptr ? *calls : NaDeviceCalls{}; }
void naSetNodeCalls(const NaNodeCalls* calls) { gNode = calls != nullptr ? *calls : NaNodeCalls{}; }

int NaPvrTestLib(tmTxnDesc* transaction, const char* library, int* exists, int* libType) {
  if (gDevice.pvrTestLib != nullptr) return gDevice.pvrTestLib(transaction, library, exists, libType);
  if (exists != nullptr) *exists = 0;
  return kNotThere;
}

int NaPvrTestDrive(tmTxnDesc* transaction, const char* library, const char* drive, int* exists) {
  if (gDevice.pvrTestDrive != nullptr) return gDevice.pvrTestDrive(transaction, library, drive, exists);
  if (exists != nullptr) *exists = 0;
  return kNotThere;
}

int NaPvrDoesRemoteSupportLib(tmTxnDesc* transaction, const char* library, int destType) {
  if (gDevice.pvrDoesRemoteSupportLib == nullptr) return 0;
  return gDevice.pvrDoesRemoteSupportLib(transaction, library, destType);
}

int NaPvrValidateDevice(tmTxnDesc* transaction, const char* destName, int destType, const char* sourceName,
                        int sourceKind, int moverType, char* device) {
  if (gDevice.pvrValidateDevice == nullptr) return kNotThere;
  return gDevice.pvrValidateDevice(transaction, destName, destType, sourceName, sourceKind, moverType, device);
}

int NaPvrUpdateLibrary(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                       const char* sourceName, int sourceKind, int moverType, const char* deviceList) {
  if (gDevice.pvrUpdateLibrary == nullptr) return kNotThere;
  return gDevice.pvrUpdateLibrary(command, transaction, catalogueArgs, library, sourceName, sourceKind, moverType,
                                  deviceList);
}

int NaPvrUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                     const char* drive, const char* device) {
  if (gDevice.pvrUpdateDrive == nullptr) return kNotThere;
  return gDevice.pvrUpdateDrive(command, transaction, catalogueArgs, library, drive, device);
}

int NaPvrUpdateRemoteDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* library, const char* drive,
                           const char* sourceName, int moverType, const char* device) {
  if (gDevice.pvrUpdateRemoteDrive == nullptr) return kNotThere;
  return gDevice.pvrUpdateRemoteDrive(command, transaction, library, drive, sourceName, moverType, device);
}

int NaPvrGetDriveSerial(tmTxnDesc* transaction, const char* library, const char* drive, char* out) {
  if (gDevice.pvrGetDriveSerial == nullptr) return kNotThere;
  return gDevice.pvrGetDriveSerial(transaction, library, drive, out);
}

int NaPvrGetDriveWWN(tmTxnDesc* transaction, const char* library, const char* drive, char* out) {
  if (gDevice.pvrGetDriveWWN == nullptr) return kNotThere;
  return gDevice.pvrGetDriveWWN(transaction, library, drive, out);
}

int NaNodeKind(tmTxnDesc* transaction, const char* nodeName, int32_t* kind) {
  if (gNode.nodeKind == nullptr) return kNotThere;
  return gNode.nodeKind(transaction, nodeName, kind);
}
