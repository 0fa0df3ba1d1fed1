// The scratch server directory of the database backup system tests: the
// folder of the backup's FILE volumes (dbbvols) made in it, and a
// server-role configuration whose volume history file (volhist.out) lies
// there too. A case starts its own server role in `dir` with `config`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace dbbtest {

class HistoryDirFixture : public ::testing::Test {
 protected:
  HistoryDirFixture() {
    std::filesystem::create_directories(volumes);
    config.extraOptions = "VOLUMEHISTORY " + history + "\n";
  }

  zoztest::TempDir dir;
  const std::string volumes = dir.file("dbbvols");
  const std::string history = dir.file("volhist.out");
  zoztest::ServerRoleConfig config;
};

}  // namespace dbbtest
