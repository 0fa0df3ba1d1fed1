// The local database of the dump and load tests in the test's process: a
// case may restart the engine on new, empty volumes to load what it dumped.
#pragma once

#include <filesystem>

#include "database/db.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace dbbtest {

class DumpDbFixture : public localdb::LocalDbFixture {
 protected:
  // The engine stopped and started again on new, empty volumes (the
  // console's file kept); no table is registered yet.
  void RestartOnEmptyVolumes() {
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    DbSetTableCloseAction(nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename() != "console.txt") std::filesystem::remove(entry.path());
    StartLocalDb(9, 13);
  }
};

}  // namespace dbbtest
