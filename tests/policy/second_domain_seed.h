// The policy seed the storage agent's system tests share: a transaction run
// on the database server, and a second domain D2 (its active class without
// copy groups) with nodes 1 (STANDARD) and 2 (D2).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace policyseed {

inline ColumnVector Short(int16_t v) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint16_t>(v);
  return c;
}

// Runs `body` in a transaction on the database server and commits it.
inline bool OnServer(const std::function<void(tmTxnDesc*)>& body) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) return false;
  body(t);
  if (::testing::Test::HasFatalFailure()) {
    tmAbort(t);
    return false;
  }
  return tmEnd(t) == 0;
}

// Domain D2, its active set and class MC2 (destination M2POOL), and the two
// nodes' memberships, in transaction `t`.
inline void SeedSecondDomain(tmTxnDesc* t) {
  auto insert = [&](const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    row.resize(22);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  };
  using localdb::Int32;
  using localdb::Str;
  ColumnVector none{};
  insert(pm::kDomains,
         {Str("D2"), none, Int32(0), Str("S2"), Str("MC2"), Int32(24), none, none, none, Short(3), Short(33)});
  insert(pm::kSets, {Str("D2"), Str("ACTIVE")});
  insert(pm::kClasses, {Str("D2"), Str("ACTIVE"), Str("MC2"), Int32(24), Str("Second class"), none, none,
                        Short(2), Short(1), Short(1), Str("M2POOL")});
  ASSERT_EQ(pmAddNodeId(t, 1, "STANDARD"), 0);
  ASSERT_EQ(pmAddNodeId(t, 2, "D2"), 0);
}

}  // namespace policyseed
