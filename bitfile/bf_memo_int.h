// The storage agent's memo of the bitfile locks a transaction holds
// (BfTmLock, bitfile/bf_txn.cpp), as the locks asked together see it.
#pragma once

#include <cstdint>

#include "kernel/tm.h"

// 1 when the memo knows the transaction holds the lock in `mode` or
// stronger (BfTmLock would not ask for it), else 0.
int BfMemoHolds(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
                int mode);
