// The anchors a test of data movers needs over a local catalogue: the
// administration's (the server's name) and the SAN component's, started and
// installed; the data mover rows it reads. Restored at destruction.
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
#include "tests/support/txn_support.h"

namespace natest {

class SanAnchorsForTest {
 public:
  static void InTxn(const std::function<void(tmTxnDesc*)>& body) { zoztest::InTxn(body); }

  // Call from a fixture's SetUp after the catalogue exists.
  void Start() {
    savedAdmin_ = pkGetAnchor(ANCHOR_ADMIN);
    admin_ = std::make_unique<admVars>();
    pkCreateMutex(&admin_->mutex);
    std::snprintf(admin_->serverName, sizeof admin_->serverName, "%s", "SRV1");
    pkSetAnchor(ANCHOR_ADMIN, admin_.get());
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    started_ = true;
    ASSERT_EQ(naInit(0), 0);
    InTxn([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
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
