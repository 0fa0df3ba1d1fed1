// Node rows seeded in the catalogue layout of "Nodes", as registration
// writes them (the password enciphered under the node id), for tests that
// sign nodes on against real rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"

namespace nodeseed {

// What a node row holds besides its defaults.
struct NodeSeed {
  std::string name;
  int32_t id = 0;
  int type = ADM_NODETYPE_CLIENT;
  std::string password = "SECRET";
  PackedDate passwordSet{};  // DATE_NONE forces a reset
  bool nullAggregation = true;
  std::string platform;  // empty: null
  int locked = 0;
  int validateProtocol = 0;
  int invalidCount = 0;
  int accessDaysAgo = 0;  // the last access, days before now
};

// A client node whose password was set `now`.
inline NodeSeed Client(const std::string& name, int32_t id, PackedDate now) {
  NodeSeed s;
  s.name = name;
  s.id = id;
  s.passwordSet = now;
  return s;
}

// The row of `s` in the column layout of "Nodes", its last access and
// registration `now`; `cipher` and the date buffers hold what the row points
// to and must outlive it.
struct NodeRow {
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  unsigned char date[PACKED_DATE_LENGTH] = {};
  unsigned char set[PACKED_DATE_LENGTH] = {};
  unsigned char access[PACKED_DATE_LENGTH] = {};
  std::vector<ColumnVector> columns;
};

inline void BuildNodeRow(const NodeSeed& s, PackedDate now, NodeRow* out) {
  using admtest::Bytes;
  using admtest::Int16;
  using admtest::Int8;
  using localdb::Int32;
  using localdb::Str;
  ASSERT_EQ(AdmEncryptPassword(static_cast<uint32_t>(s.id), reinterpret_cast<const unsigned char*>(s.password.data()),
                               static_cast<int>(s.password.size()), 0, out->cipher),
            0);
  DateToBytes(now, out->date);
  DateToBytes(s.passwordSet, out->set);
  DateToBytes(s.accessDaysAgo > 0 ? DecrDate(now, s.accessDaysAgo) : now, out->access);
  std::vector<ColumnVector>& row = out->columns;
  row.assign(ADM_NODE_COLUMNS, ColumnVector{});
  row[0] = Str(s.name.c_str());
  row[1] = Int32(s.id);
  if (!s.platform.empty()) row[2] = Str(s.platform.c_str());
  row[3] = Str("STANDARD");
  row[4] = Bytes(out->cipher, s.password.size());
  row[5] = Bytes(out->set, PACKED_DATE_LENGTH);
  row[8] = Int16(0);
  row[10] = Int16(1);
  row[11] = Int16(0);
  row[13] = Int16(s.locked);
  row[14] = Bytes(out->access, PACKED_DATE_LENGTH);
  row[15] = Bytes(out->date, PACKED_DATE_LENGTH);
  row[16] = Str("SERVER_CONSOLE");
  row[25] = Int8(1);
  row[26] = Int8(1);
  row[27] = Int16(s.invalidCount);
  row[28] = Int16(s.type);
  if (!s.nullAggregation) {
    row[35] = Int8(1);
    row[36] = Int32(2048);
  }
  row[43] = Int32(1);
  row[44] = Int8(0);
  row[45] = Int16(1);
  row[46] = Int16(s.validateProtocol);
}

// Inserts the node's row in a committed transaction of its own (through
// whatever table backend is installed: the local tables or a database
// server).
inline void SeedNode(const NodeSeed& s, PackedDate now) {
  NodeRow row;
  BuildNodeRow(s, now, &row);
  if (::testing::Test::HasFatalFailure()) return;
  tmTxnDesc* tid = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
  TableHandle* h = nullptr;
  int rc = tbOpen(tid, "Nodes", &h);
  if (rc == 0) rc = tbInsert(h, row.columns.data());
  if (rc != 0) {
    tmAbort(tid);
    FAIL() << "seeding node " << s.name << ": " << rc;
  }
  ASSERT_EQ(tmEnd(tid), 0) << s.name;
}

// The node's row, read in a transaction of its own: false when there is
// none. `buffer` holds the row's texts.
inline bool FetchNodeRow(const char* name, std::vector<ColumnVector>* row, std::vector<unsigned char>* buffer) {
  row->assign(ADM_NODE_COLUMNS, ColumnVector{});
  (*row)[0] = localdb::Str(name);
  buffer->assign(TB_ROW_BUFFER_SIZE, 0);
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || tid == nullptr) return false;
  TableHandle* h = nullptr;
  bool found = tbOpen(tid, "Nodes", &h) == 0 && tbFetch(h, row->data(), buffer->data(), TB_ROW_BUFFER_SIZE) == 0;
  tmEnd(tid);
  return found;
}

// Column `column` of the node's row as an integer (`fallback` when the row
// or the column is missing).
inline int32_t NodeIntColumn(const char* name, int column, int32_t fallback = -1) {
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  if (!FetchNodeRow(name, &row, &buffer)) return fallback;
  return tbIntColumn(row[static_cast<size_t>(column)], fallback);
}

}  // namespace nodeseed
