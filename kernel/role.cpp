// The role of the process (storage agent or server role), one process-wide
// setting fixed at start-up. See kernel/README.md.
#include <atomic>

#include "kernel/pk.h"

namespace {
std::atomic<int> gServerRole{0};
}  // namespace

int pkIsServerRole() { return gServerRole.load(std::memory_order_acquire); }

void pkSetServerRole(int serverRole) { gServerRole.store(serverRole != 0 ? 1 : 0, std::memory_order_release); }
