// Test support: the catalogue fixture of the media-management tests: the
// database with the media manager's tables installed and the first part of
// its start-up run, and for the tests that need libraries of their own a
// library's row in MMS.Libraries and its descriptor, on line, on the
// library list.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "library/mm.h"
#include "library/mm_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"

namespace mmstest {

class LibraryDbFixture : public admtest::AdmDbFixture {
 protected:
  // The database (AdmDbFixture::SetUp), the media manager's tables and the
  // first part of its start-up: how a media-management test's SetUp begins.
  // Callers check HasFatalFailure() after it.
  void SetUpMediaManager() {
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(MmsInstall(t), 0); });
    ASSERT_EQ(MmsInitPart1(1), 0);
  }

  // A library row and its descriptor on the list.
  static MmsLibDesc* AddLibrary(const char* name, int libType, int shared = 0) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
      ColumnVector row[MMS_LIB_COLUMNS] = {};
      row[0] = tbStringColumn(name);
      row[1] = localdb::Int32(libType);
      row[11] = localdb::Int32(shared);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
    MmsLibAttribs attribs{};
    attribs.libType = libType;
    MmsLibDesc* lib = nullptr;
    EXPECT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &attribs, 0, &lib), 0);
    if (lib == nullptr) return nullptr;
    lib->libType = libType;
    lib->shared = shared;
    lib->online = 1;
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsUnlockMutex();
    return lib;
  }
};

// Every library the media manager holds taken down, when it runs.
inline void DestroyLibrariesWhenRunning() {
  if (MmsGetGlobals() != nullptr) {
    MmsLockMutex();
    MmsDestroyLibs();
    MmsUnlockMutex();
  }
}

}  // namespace mmstest
