// The calls of the SAN component up the floors, to the device layer, the
// node registry and the library manager's client, through the vectors the start-up fills (san/README.md,
// "Calls up the floors").
#include "kernel/op_vector.h"
#include "san/na.h"
#include "san/na_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill them from a load-time initialiser of its own.
constinit pk::OpVector<NaDeviceCalls> gDevice;
// Separate vectors let the node registry and the library client register independently; one may be
// filled while the other is still empty.
constinit pk::OpVector<NaNodeCalls> gNode;
constinit pk::OpVector<NaLibraryCalls> gLibrary;

// The answer when a slot is empty. Results of the real calls are passed on unchanged, so a -1 of
// their own looks the same to the caller.
constexpr int kNotThere = -1;

}  // namespace

// The setters connect the upper layers and have to run before the calls below are of use. Until
// then each call takes its fallback instead of jumping through a null pointer.
void naSetDeviceCalls(const NaDeviceCalls* calls) { gDevice.Set(calls); }
void naSetNodeCalls(const NaNodeCalls* calls) { gNode.Set(calls); }
void naSetLibraryCalls(const NaLibraryCalls* calls) { gLibrary.Set(calls); }

// Without a device layer the library counts as not existing: exists becomes 0 and the result is
// -1. The libType output is left as it was, so it must not be read after a failure.
int NaPvrTestLib(tmTxnDesc* transaction, const char* library, int* exists, int* libType) {
  // The vector is fetched once into a local, so the pointer tested is the one called, even if a
  // setter runs in between.
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrTestLib != nullptr) return devices.pvrTestLib(transaction, library, exists, libType);
  if (exists != nullptr) *exists = 0;
  return kNotThere;
}

// Same fallback as NaPvrTestLib: exists is cleared, so a caller that looks at the flag alone reads
// "no".
int NaPvrTestDrive(tmTxnDesc* transaction, const char* library, const char* drive, int* exists) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrTestDrive != nullptr) return devices.pvrTestDrive(transaction, library, drive, exists);
  if (exists != nullptr) *exists = 0;
  return kNotThere;
}

// Falls back to 0, not -1: the result answers a yes or no question, and any non-zero value could
// pass for yes.
int NaPvrDoesRemoteSupportLib(tmTxnDesc* transaction, const char* library, int destType) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrDoesRemoteSupportLib == nullptr) return 0;
  return devices.pvrDoesRemoteSupportLib(transaction, library, destType);
}

// With no device layer the device buffer is not touched, so its earlier contents remain alongside
// the -1.
int NaPvrValidateDevice(tmTxnDesc* transaction, const char* destName, int destType, const char* sourceName,
                        int sourceKind, int moverType, char* device) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrValidateDevice == nullptr) return kNotThere;
  return devices.pvrValidateDevice(transaction, destName, destType, sourceName, sourceKind, moverType, device);
}

// The update calls fail with -1 when their slot is empty, so a missing device layer is not taken
// for an update that was made.
int NaPvrUpdateLibrary(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                       const char* sourceName, int sourceKind, int moverType, const char* deviceList) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrUpdateLibrary == nullptr) return kNotThere;
  return devices.pvrUpdateLibrary(command, transaction, catalogueArgs, library, sourceName, sourceKind, moverType,
                                  deviceList);
}

int NaPvrUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                     const char* drive, const char* device) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrUpdateDrive == nullptr) return kNotThere;
  return devices.pvrUpdateDrive(command, transaction, catalogueArgs, library, drive, device);
}

int NaPvrUpdateRemoteDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* library, const char* drive,
                           const char* sourceName, int moverType, const char* device) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrUpdateRemoteDrive == nullptr) return kNotThere;
  return devices.pvrUpdateRemoteDrive(command, transaction, library, drive, sourceName, moverType, device);
}

// No buffer size is passed: out must have room for whatever the device layer writes. On the
// fallback nothing is written, so check the result before reading it. NaPvrGetDriveWWN follows the
// same rule.
int NaPvrGetDriveSerial(tmTxnDesc* transaction, const char* library, const char* drive, char* out) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrGetDriveSerial == nullptr) return kNotThere;
  return devices.pvrGetDriveSerial(transaction, library, drive, out);
}

int NaPvrGetDriveWWN(tmTxnDesc* transaction, const char* library, const char* drive, char* out) {
  const NaDeviceCalls devices = gDevice.Get();
  if (devices.pvrGetDriveWWN == nullptr) return kNotThere;
  return devices.pvrGetDriveWWN(transaction, library, drive, out);
}

// The kind is set by the registry's call alone; on the fallback it keeps the caller's value.
int NaNodeKind(tmTxnDesc* transaction, const char* nodeName, int32_t* kind) {
  const NaNodeCalls nodes = gNode.Get();
  if (nodes.nodeKind == nullptr) return kNotThere;
  return nodes.nodeKind(transaction, nodeName, kind);
}

// Clears found first, so it reads "no path" on the fallback too. An unregistered client is
// reported as NA_MANAGER_NO_SESSION, not -1, which lets naShowPathQ treat it like a session that
// could not be opened.
int naAskManagerForPath(const char* server, const char* source, const char* library, int* found) {
  if (found != nullptr) *found = 0;
  const NaLibraryCalls libraries = gLibrary.Get();
  if (libraries.MmsAskManagerForPath == nullptr) return NA_MANAGER_NO_SESSION;
  return libraries.MmsAskManagerForPath(server, source, library, found);
}
