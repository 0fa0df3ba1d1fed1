// A server-role database in a temporary directory with the administration
// installed on it (its tables, first rows and the console administrator) and
// the administration record loaded, for the tests of the authority checks,
// ids and node services; helpers that seed rows in the catalogue layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "tests/database/db_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace admtest {

using localdb::Int32;
using localdb::Str;

inline ColumnVector Int8(int value) {
  ColumnVector c{};
  c.type = TB_COL_INT8;
  c.value = static_cast<uint8_t>(value);
  return c;
}
inline ColumnVector Int16(int value) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint16_t>(value);
  return c;
}
inline ColumnVector Bytes(const void* bytes, size_t length) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.value = static_cast<uint32_t>(length);
  c.pointer = length > 0 ? const_cast<void*>(bytes) : nullptr;
  return c;
}

class AdmDbFixture : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate now;
    LocalDate(&now);
    ASSERT_TRUE(StartVars(now));
    InstallAdministration(now);
  }

  // The administration record as the start-up leaves it for a new server
  // (authentication on, 90 days password expiration, the id latches).
  static bool StartVars(PackedDate now) {
    if (admInitPart1(0, now) != 0) return false;
    admVars* vars = admGetVars();
    vars->authentication = 1;
    vars->passExpiration = 90;
    for (XLatch* latch : {&vars->nodeIdLatch, &vars->adminIdLatch, &vars->serverIdLatch, &vars->optionSetIdLatch})
      if (latch->condition == nullptr) CreateXLatch(latch);
    return true;
  }

  static void InstallAdministration(PackedDate now) {
    // The tables as the install makes them, and the first rows as it
    // writes them (the key ring and event logging, which the full install
    // and the attribute load also start, are not built).
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* tid) { rc = admInstall(tid, now, 1); });
    });
    ASSERT_EQ(rc, 0) << text;
    // The storage catalogue that the pool look-ups of the commands and of
    // the audit read (without the DISK class).
    text = dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* tid) {
        rc = ssInstall(tid, now, 1);
        if (rc == 0) rc = icInstall(tid);
      });
    });
    ASSERT_EQ(rc, 0) << text;
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(now, date);
    std::vector<ColumnVector> row(24);
    row[0] = Str("ADGAKEY");
    row[3] = Bytes(date, PACKED_DATE_LENGTH);
    row[4] = Int16(1);
    row[6] = Int16(90);
    row[9] = Str("SERVER1");
    Insert("Administrative.Attributes", row);
    struct Mark {
      const char* key;
      int column;
      int32_t value;
    } marks[] = {{"HWMNODEIDKEY", 1, 1}, {"HWMADMINIDKEY", 2, 2}, {"HWMOPTSETIDKEY", 12, 2}, {"HWMSRVIDKEY", 19, 2}};
    for (const Mark& m : marks) {
      row.assign(24, ColumnVector{});
      row[0] = Str(m.key);
      row[static_cast<size_t>(m.column)] = Int32(m.value);
      Insert("Administrative.Attributes", row);
    }
    row.assign(12, ColumnVector{});
    row[0] = Str("SERVER_CONSOLE");
    row[1] = Int32(1);
    Insert("Administrators", row);
    Insert("System.Administrators", {Int32(1), {}, {}, {}, {}});
  }

  void TearDown() override {
    if (admVars* vars = admGetVars()) {
      admDelContextThreadList(&vars->registeredThreads, nullptr);
      admDelContextThreadList(&vars->threadHistory, nullptr);
    }
    adm::DropVarsForTest();
    localdb::LocalDbFixture::TearDown();
  }

  static admVars* Vars() { return admGetVars(); }

  // What commands run on: the process table and the trace, and `name` as
  // an administrator without any authority (id `id`).
  static void StartCommands(const char* name, int32_t id) {
    ASSERT_EQ(procInit(), 0);
    ASSERT_EQ(TrInitMem(), 0);
    TrInitThrd();
    std::vector<ColumnVector> row(12);
    row[0] = Str(name);
    row[1] = Int32(id);
    Insert("Administrators", row);
  }

  // Inserts `columns` columns of `row` into `table` in a committed
  // transaction of its own.
  static void Insert(const char* table, std::vector<ColumnVector> row) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0) << table;
      ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
    });
  }

  // The row of `key` (column 0 text) in `table`: false when there is none.
  static bool Fetch(const char* table, const std::vector<ColumnVector>& key, int columns,
                    std::vector<ColumnVector>* row, std::vector<unsigned char>* buffer) {
    row->assign(static_cast<size_t>(columns), ColumnVector{});
    for (size_t i = 0; i < key.size(); ++i) (*row)[i] = key[i];
    buffer->assign(TB_ROW_BUFFER_SIZE, 0);
    bool found = false;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0);
      found = tbFetch(h, row->data(), buffer->data(), TB_ROW_BUFFER_SIZE) == 0;
    });
    return found;
  }

  // Changes one column of a row in a committed transaction of its own.
  static void Update(const char* table, std::vector<ColumnVector> key, int columns, int column,
                     const ColumnVector& value) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      for (size_t i = 0; i < key.size(); ++i) row[i] = key[i];
      row[static_cast<size_t>(column)] = value;
      ASSERT_EQ(tbUpdate(h, row.data(), column), 0) << table << " column " << column;
    });
  }

  // The stored mark of a high-water-mark row.
  static int32_t Mark(const char* key, int column) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Administrative.Attributes", {Str(key)}, 24, &row, &buffer)) return -1;
    return tbIntColumn(row[static_cast<size_t>(column)], -1);
  }
};

}  // namespace admtest
