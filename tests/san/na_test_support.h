// The anchors a test of data movers needs over a local catalogue: the
// administration's (the server's name) and the SAN component's, started and
// installed; the data mover rows it reads. Restored at destruction. And the
// SAN component's record freed after a case that filled it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "kernel/pk.h"
#include "kernel/tm.h"
#include "san/na.h"
#include "san/na_int.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"
#include "tests/support/path_rows_support.h"
#include "tests/support/txn_support.h"

namespace natest {

// The administration's anchor replaced by a record of the test's own that
// names the server SRV1 (kept in *admin); the anchor before in *saved.
inline void InstallServerName(std::unique_ptr<admVars>* admin, void** saved) {
  *saved = pkGetAnchor(ANCHOR_ADMIN);
  *admin = std::make_unique<admVars>();
  pkCreateMutex(&(*admin)->mutex);
  std::snprintf((*admin)->serverName, sizeof (*admin)->serverName, "%s", "SRV1");
  pkSetAnchor(ANCHOR_ADMIN, admin->get());
}

// Frees the SAN component's record with its paths, data movers and disks,
// and empties its anchor slot.
inline void FreeSanVars() {
  naVars* v = NaGetVars();
  if (v == nullptr) return;
  pathtest::ClearLists(v);
  while (naDiskDesc* d = v->disks) {
    v->disks = d->next;
    PK_FREE(d);
  }
  pkSetAnchor(ANCHOR_SAN, nullptr);
  PK_FREE(v);
}

class SanAnchorsForTest {
 public:
  static void InTxn(const std::function<void(tmTxnDesc*)>& body) { zoztest::InTxn(body); }

  // Call from a fixture's SetUp after the catalogue exists.
  void Start() {
    InstallServerName(&admin_, &savedAdmin_);
    started_ = true;
    pathtest::Start(&savedSan_);
  }
  ~SanAnchorsForTest() {
    if (!started_) return;
    DropSanVars();
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetAnchor(ANCHOR_ADMIN, savedAdmin_);
  }

  // Frees the SAN component's record and its data movers and empties its
  // anchor slot.
  static void DropSanVars() {
    naVars* v = NaGetVars();
    if (v == nullptr) return;
    while (narEngineAdr* m = v->movers) {
      v->movers = m->next;
      if (m->capabilities != nullptr) PK_FREE(m->capabilities);
      PK_FREE(m);
    }
    pkSetAnchor(ANCHOR_SAN, nullptr);
    PK_FREE(v);
  }

  // A NAS data mover row (address nas.example:10000, user "ndmp", password
  // "secret") of data format `format` and handle `handle`.
  static void AddNasMover(const char* name, int format, int handle) {
    InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.DataMover", &h), 0);
      ColumnVector row[14] = {};
      row[0] = localdb::Str(name);
      row[1] = localdb::Int32(NA_DM_NAS);
      row[2] = localdb::Str("nas.example");
      row[3] = localdb::Int32(10000);
      row[4] = localdb::Str("ndmp");
      row[5] = localdb::Str("secret");
      row[8] = localdb::Int32(format);
      row[9] = tbInt16Column(1);
      row[10] = localdb::Int32(handle);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

 private:
  bool started_ = false;
  void* savedAdmin_ = nullptr;
  void* savedSan_ = nullptr;
  std::unique_ptr<admVars> admin_;
};

}  // namespace natest
