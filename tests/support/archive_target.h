// Test support: the target server of a pair (server_group.h) set up to take
// another server's virtual volumes, whose objects it keeps as archive
// copies of a node of type SERVER.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_group.h"

namespace zoztest {

// On `group`'s server `target`: archive copies go to the pool TPOOL of the
// FILE class TFILE (4 MiB volumes in the folder `volumes`, which is made),
// and the administrator SQLADMIN (password SQLPW) has system authority. A
// command that is not answered is a fatal failure (the caller wraps the
// call in ASSERT_NO_FATAL_FAILURE), with the target's output.
inline void SetUpArchiveTarget(ServerGroup& group, int target, const std::string& volumes) {
  std::filesystem::create_directory(volumes);
  ASSERT_TRUE(group.Type(target, "define devclass tfile devtype=file directory=" + volumes +
                                     " maxcapacity=4M mountlimit=8",
                         "BQX2203I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "define stgpool tpool tfile maxscratch=50", "BQX2200I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target,
                         "update copygroup standard standard standard standard type=archive destination=tpool",
                         "BQX1537I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "activate policyset standard standard", "BQX1519I")) << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "register admin sqladmin sqlpw", "BQX2068I")) << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "grant authority sqladmin classes=system", "BQX2076I"))
      << group.server(target).output();
}

}  // namespace zoztest
