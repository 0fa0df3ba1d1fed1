// The storage services' call of the device configuration file's reader,
// through the vector the start-up fills (device/pvr_devconfig.h).
#include "device/pvr_devconfig.h"
#include "kernel/op_vector.h"

namespace {

// Constant-initialised, so the start-up may fill it from a load-time
// initialiser of its own.
constinit pk::OpVector<PvrDevconfigCalls> gCalls;

// The answer of a reader that is not there: the file cannot be read.
constexpr int kCannotRead = 1;
// The answer of a writer that is not there: the line cannot be made.
constexpr int kCannotWrite = 21;

}  // namespace

void pvrSetDevconfigCalls(const PvrDevconfigCalls* calls) { gCalls.Set(calls); }

namespace pvrcfg {

int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept) {
  const PvrDevconfigCalls calls = gCalls.Get();
  if (calls.pvrProcessDevconfig != nullptr) {
    return calls.pvrProcessDevconfig(file, fileName, deviceClass, classId, kept);
  }
  if (kept != nullptr) *kept = PvrDevconfigKept{};
  return kCannotRead;
}

int pvrWriteDevClass(void* context, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten) {
  const PvrDevconfigCalls calls = gCalls.Get();
  if (calls.pvrWriteDevClass == nullptr) return kCannotWrite;
  return calls.pvrWriteDevClass(context, query, file, bytesWritten);
}

}  // namespace pvrcfg
