// A test's body run in a transaction of its own: ended when the body
// passes, aborted when it failed fatally.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "kernel/tm.h"

namespace zoztest {

inline void InTxn(const std::function<void(tmTxnDesc*)>& body) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  body(t);
  if (::testing::Test::HasFatalFailure()) {
    tmAbort(t);
    return;
  }
  ASSERT_EQ(tmEnd(t), 0);
}

}  // namespace zoztest
