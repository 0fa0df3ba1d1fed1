// Administrators and their authority rows for tests whose commands check
// the issuer's authority: the authority tables created where they are
// missing (in the layouts the administration's install gives them) and an
// administrator registered with the authorities a test names, each in a
// committed transaction of its own, through whatever table backend is
// installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace authrows {

enum Authority { kNone = 0, kSystem = 1, kOperator = 2, kAnalyst = 4 };

using localdb::Str;
using localdb::Int32;

// Runs `body` in a transaction of its own: true when it and the commit
// succeeded (the transaction is aborted otherwise).
template <typename Body>
bool InOwnTxn(Body body) {
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || tid == nullptr) return false;
  if (!body(tid)) {
    tmAbort(tid);
    return false;
  }
  return tmEnd(tid) == 0;
}

// Creates the table unless it exists.
inline void EnsureTable(const char* name, int columns, int keys) {
  bool exists = InOwnTxn([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    return tbOpen(tid, name, &h) == 0;
  });
  if (exists) return;
  EXPECT_TRUE(InOwnTxn([&](tmTxnDesc* tid) { return tbCreate(tid, name, columns, keys, 0) == 0; })) << name;
}

inline void Insert(const char* table, std::vector<ColumnVector> row) {
  EXPECT_TRUE(InOwnTxn([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    return tbOpen(tid, table, &h) == 0 && tbInsert(h, row.data()) == 0;
  })) << table;
}

// Registers administrator `name` (id `id`) with `authorities` (an OR of
// Authority values), creating the authority tables first where missing.
inline void Register(const char* name, int32_t id, int authorities) {
  EnsureTable("Administrators", 12, 1);
  EnsureTable("System.Administrators", 5, 1);
  EnsureTable("Operator.Administrators", 5, 1);
  EnsureTable("Analyst.Administrators", 5, 1);
  EnsureTable("Policy.Administrators", 6, 2);
  EnsureTable("Storage.Administrators", 6, 2);
  std::vector<ColumnVector> admin(12);
  admin[0] = Str(name);
  admin[1] = Int32(id);
  Insert("Administrators", admin);
  if (authorities & kSystem) Insert("System.Administrators", {Int32(id), {}, {}, {}, {}});
  if (authorities & kOperator) Insert("Operator.Administrators", {Int32(id), {}, {}, {}, {}});
  if (authorities & kAnalyst) Insert("Analyst.Administrators", {Int32(id), {}, {}, {}, {}});
}

}  // namespace authrows
