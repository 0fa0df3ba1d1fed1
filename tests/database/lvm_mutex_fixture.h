// The volume manager's mutex as the volume-manager tests hold it between
// the manager's calls: Lock takes it unless the case holds it already,
// Unlock lets it go when the case holds it.
#pragma once

#include <gtest/gtest.h>

#include "database/lvm.h"
#include "database/lvm_int.h"
#include "kernel/pk.h"

namespace lvmtest {

class LvmMutexFixture : public ::testing::Test {
 protected:
  void Lock() {
    if (!locked_) pkAcquireMutex(&LVMV->mutex);
    locked_ = true;
  }
  void Unlock() {
    if (locked_) pkReleaseMutex(&LVMV->mutex);
    locked_ = false;
  }

  bool locked_ = false;
};

}  // namespace lvmtest
