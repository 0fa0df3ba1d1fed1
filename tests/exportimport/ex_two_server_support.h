// Helpers of the export and import tests between two server-role programs
// on loopback: SELECT on a member of the group as the administrator
// EXPADM, and the NODE1 record the streams carry.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "exportimport/ex.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace extest {

// `statement` run on member i of `group` by the administrative client as
// EXPADM: its exit status, a newline, then its output.
inline std::string SelectAsExpadm(zoztest::ServerGroup& group, int i, const std::string& statement) {
  const std::string passwordFile = group.server(i).dir() + "/expadm.pw";
  if (std::FILE* f = std::fopen(passwordFile.c_str(), "w")) {
    std::fputs("EXPPW123\n", f);
    std::fclose(f);
    chmod(passwordFile.c_str(), 0600);
  }
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = 60000;
  po.input = statement + "\n";
  zoztest::ProcResult r = zoztest::RunProgram(
      {"-port=" + std::to_string(group.port(i)), "-id=EXPADM", "-passwordfile=" + passwordFile}, po);
  return std::to_string(r.status) + "\n" + r.out;
}

// The stream's record of NODE1 (domain STANDARD, password NODEPW9
// enciphered as an export carries it).
inline exstream::Record NodeRecord() {
  std::string password = "NODEPW9";
  XiEncryptPassword("NODE1", reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()),
                    0);
  return exstream::Record(exstream::kNode, 56)
      .Text(4, exstream::Ebcdic("NODE1"))
      .Text(8, exstream::Ebcdic("STANDARD"))
      .Text(12, password)
      .Text(16, exstream::Ebcdic("node one"))
      .U16(24, 2)
      .U16(28, 1)
      .U16(30, 1)
      .U16(44, 1);
}

}  // namespace extest
