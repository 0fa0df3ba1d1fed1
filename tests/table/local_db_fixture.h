// A database for tests of code that reads and writes catalogue tables: a
// LOG volume and a database volume formatted in a temporary directory, the
// engine running in the test's process in the server role, the object
// directory mounted and the local table backend installed, so every table
// call (tbOpen, tbInsert, ...) works on real B-trees and transactions.
//
//   class MyTest : public localdb::LocalDbFixture {};
//   TEST_F(MyTest, Something) {
//     CreateTable("My.Table", 3, 1);
//     InTransaction([](tmTxnDesc* tid) {
//       TableHandle* h = nullptr;
//       ASSERT_EQ(tbOpen(tid, "My.Table", &h), 0);
//       ...
//     });
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database/buf.h"
#include "database/db.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/database/db_engine_test_support.h"

namespace localdb {

class LocalDbFixture : public dbengine::DbEngineFixture {
 protected:
  void SetUp() override {
    dbengine::DbEngineFixture::SetUp();
    StartLocalDb();
  }

  void TearDown() override {
    tbSetBackendVector(nullptr);
    DbObjTerm();  // with the backend's close action: open handles go too
    DbSetTableCloseAction(nullptr);
    dbengine::DbEngineFixture::TearDown();
  }

  // The engine on fresh volumes (a database of `dbMb` megabytes and a log
  // of `logMb`), its objects mounted and the local backend installed.
  void StartLocalDb(int dbMb = 9, int logMb = 41) {
    StartEngine(dbMb, logMb);
    if (HasFatalFailure()) return;
    MountLocalTables();
  }

  // After the engine's (re)start: a pool large enough for splits under
  // load, the object directory's rows loaded, the backend installed.
  void MountLocalTables() {
    ASSERT_EQ(bufChangeEmptyList(1024 * 4), 0);
    ASSERT_EQ(DbObjInit(8), 0);
    ASSERT_EQ(DbMountObjects(), 0);
    pkSetServerRole(1);
    tb::TbInstallLocalBackend();
  }

  // Drops the engine as a crash would (nothing flushed) and starts it again
  // on the same volumes, restart recovery included.
  void CrashAndRestart() {
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    RestartEngine();
    MountLocalTables();
  }

  // Creates a table in a committed transaction of its own.
  static void CreateTable(const std::string& name, int columns, int keyColumns, int partitionColumns = 0) {
    InTransaction([&](tmTxnDesc* tid) {
      ASSERT_EQ(tbCreate(tid, name.c_str(), columns, keyColumns, partitionColumns), 0) << name;
    });
  }

  // Runs `body` in one transaction and commits it (aborts it when the body
  // failed an assertion): true when the commit succeeded.
  static bool InTransaction(const std::function<void(tmTxnDesc*)>& body) {
    tmTxnDesc* tid = nullptr;
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
    if (tid == nullptr) return false;
    body(tid);
    if (::testing::Test::HasFatalFailure()) {
      tmAbort(tid);
      return false;
    }
    int rc = tmEnd(tid);
    EXPECT_EQ(rc, 0);
    return rc == 0;
  }
};

// Column vector helpers.
inline ColumnVector Str(const char* text) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.value = static_cast<uint32_t>(std::strlen(text));
  c.pointer = c.value > 0 ? const_cast<char*>(text) : nullptr;
  return c;
}
inline ColumnVector Int32(int32_t value) {
  ColumnVector c{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
  return c;
}
inline ColumnVector Int64(uint32_t high, uint32_t low) {
  ColumnVector c{};
  c.type = TB_COL_INT64;
  c.high = high;
  c.value = low;
  return c;
}
inline std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

}  // namespace localdb
