// Event logging is not built yet: its queries answer as they do before event
// logging has been initialised (CONSOLE, ADMIN and ACTLOG only). When it is
// built, its start fills the output service's vector (outSetReceiverVector,
// kernel/out.h) with them; until then that vector's empty slots give the
// same answers.
#include "command/adm.h"
#include "kernel/notbuilt.h"

namespace {
// CONSOLE (bit 0), ADMIN (bit 1), ACTLOG (bit 2).
constexpr unsigned char kInitialReceivers = 0x80 | 0x40 | 0x20;
}  // namespace

ZOZ_NOT_BUILT int admElEventEnabled(int receiver, int, int) {
  return receiver >= RECEIVER_CONSOLE && receiver <= RECEIVER_ACTLOG ? 1 : 0;
}

ZOZ_NOT_BUILT int admElGetEnabledReceivers(int, unsigned char* receivers) {
  if (receivers == nullptr) return 0;
  receivers[0] = kInitialReceivers;
  receivers[1] = 0;
  return 0;
}

ZOZ_NOT_BUILT int admElGetActiveReceivers(unsigned char* receivers) {
  if (receivers == nullptr) return 0;
  receivers[0] = kInitialReceivers;
  receivers[1] = 0;
  return 0;
}

ZOZ_NOT_BUILT int admIsContextReportingOn() { return 0; }
