// The platform operations of a device reached through a data mover: the
// request and trace locks, the delay, the hand-over of a command to the data
// mover's executor, and the operations that have nothing to do on this path.
// This is the one place where the driver code reaches a device; see
// san/README.md, "Device-driver code".
#include <cstdio>
#include <mutex>

#include "kernel/pk.h"
#include "san/dd.h"

namespace {

std::mutex gTraceLock;

bool NoDevice(const dev_info* device, int line) {
  if (device != nullptr) return false;
  std::printf("%s : dev_p is NULL at line %d!\n", __FILE__, line);
  return true;
}

}  // namespace

int rio_ps_lock_ndelay(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  int32_t expected = 0;
  return __atomic_compare_exchange_n(&device->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? 0 : 1;
}

int rio_ps_lock_wait(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  while (rio_ps_lock_ndelay(device) != 0) pkDelayThread(1);
  return 0;
}

int rio_ps_unlock(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  __atomic_store_n(&device->lock, 0, __ATOMIC_RELEASE);
  return 0;
}

int rio_ps_spin_lock() {
  gTraceLock.lock();
  return 0;
}

int rio_ps_spin_unlock() {
  gTraceLock.unlock();
  return 0;
}

int rio_ps_clear_orig_buf_error(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  return 0;
}

void rio_ps_set_info_bytes(dev_info* device) { NoDevice(device, __LINE__); }

int rio_ps_log(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  return 0;
}

int rio_ps_device_reset(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  return 0;
}

int rio_ps_cleanup(dev_info* device) {
  if (NoDevice(device, __LINE__)) return 1;
  return 0;
}

int rio_ps_ioctl_platform(dev_info* device, uint32_t, void*) {
  NoDevice(device, __LINE__);
  return 1;
}

int rio_ds_op_ioctl(dev_info* device, uint32_t, void*) {
  NoDevice(device, __LINE__);
  return 1;
}

// The wait runs on the program's clock, on the calling thread.
int rio_ps_delay(int seconds) {
  if (seconds > 0) pkDelayThread(seconds * 1000);
  return 0;
}

int rio_ps_call_executor(dev_info* device, DdExecRequest* request, DdExecReply* reply) {
  if (NoDevice(device, __LINE__)) return -1;
  if (device->executor == nullptr) return -1;  // no data mover: the executor fails
  return device->executor(device->executorContext, request, reply);
}
