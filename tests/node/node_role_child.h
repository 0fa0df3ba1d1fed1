// The child half that the node system tests of the server role share: the
// helpers the program in the server role runs when the test writes their
// request file into its directory (see NodeRoleTest::Ask).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "bitfile/bf_int.h"
#include "tests/support/road_child.h"

namespace nodetest {

namespace hold {
inline std::atomic<int> at{0};
inline std::atomic<int> copies{0};

inline int HoldingCopy(bfTxnDesc* d, int32_t target, int32_t srvId, HiLo64 id, int32_t ck1, int32_t ck2,
                       HiLo64 size, PackedDate created, int32_t srcPool, const SegmentDesc* segs, int32_t count,
                       int32_t format, int32_t priority, int aggregate, int32_t* volId) {
  int rc = BfCopy(d, target, srvId, id, ck1, ck2, size, created, srcPool, segs, count, format, priority, aggregate,
                  volId);
  if (++copies == at) {
    zoztest::TellFile("holding", "1\n");
    struct stat st;
    for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
  }
  return rc;
}
}  // namespace hold

// "hold-at" ("<n>") holds the n-th bitfile copy from now on after its data
// is written, before its transaction commits, while the file "hold" exists
// (the answer "holding" tells the test); "0" removes the hold. Answers
// "held" with n.
inline void HoldCopyAsked() {
  int at = 0;
  {
    std::ifstream in("hold-at");
    in >> at;
  }
  std::remove("hold-at");
  hold::copies = 0;
  hold::at = at;
  BfNeighbourVector v = bf::Neighbours();
  v.bfCopy = at != 0 ? hold::HoldingCopy : BfCopy;
  bf::SetNeighboursForTest(&v);
  zoztest::TellFile("held", std::to_string(at) + "\n");
}

}  // namespace nodetest
