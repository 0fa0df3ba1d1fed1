// Stand-in of the SNMP subagent: listens on a free loopback port (printed as
// "PORT <n>" on standard output) and speaks the program's side of the link:
// it confirms registrations (index 7), heartbeats and the port data, and
// takes traps and deregistrations.
//
//   zozsnmp --record DIR [--refuse] [--bad-confirm] [--drop-heartbeat N]
//           [--close-after-port]
//
// Every message is appended whole to DIR/messages.bin and listed in
// DIR/messages.txt as "<connection> <type> <code> <length>". --refuse closes
// every connection at once; --bad-confirm answers a registration with a
// heartbeat confirmation; --drop-heartbeat N closes the connection on its
// N-th heartbeat (counted over all connections); --close-after-port closes
// a connection once its port data is confirmed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/peer_io.h"

namespace {

using peerio::Append;
using peerio::Be32;
using peerio::Put32;
using peerio::Read;

constexpr uint32_t kMessage = 1180;
constexpr uint32_t kLargest = 4096;

bool Answer(int fd, uint32_t type, uint32_t index) {
  unsigned char m[kMessage] = {};
  Put32(m + 0, 1);
  Put32(m + 8, type);
  Put32(m + 12, kMessage);
  Put32(m + 16, index);
  std::memcpy(m + 20, "SNMP", 4);
  return ::send(fd, m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool refuse = false, badConfirm = false, closeAfterPort = false;
  long dropHeartbeat = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) dir = argv[++i];
    else if (a == "--refuse") refuse = true;
    else if (a == "--bad-confirm") badConfirm = true;
    else if (a == "--close-after-port") closeAfterPort = true;
    else if (a == "--drop-heartbeat" && i + 1 < argc) dropHeartbeat = std::strtol(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "zozsnmp: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "zozsnmp: --record DIR is required\n");
    return 2;
  }
  int listener = peerio::ListenAndAnnounce("zozsnmp");
  if (listener < 0) return 1;
  long heartbeats = 0;
  for (int k = 1;; ++k) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (refuse) {
      ::close(fd);
      continue;
    }
    unsigned char m[kLargest];
    for (;;) {
      if (!Read(fd, m, 28)) break;
      uint32_t length = Be32(m + 12);
      if (length < 28 || length > kLargest || std::memcmp(m + 20, "SNMP", 4) != 0 || !Read(fd, m + 28, length - 28))
        break;
      uint32_t type = Be32(m + 8);
      int code = m[24] | m[25] << 8;
      Append(dir + "/messages.bin", m, length);
      std::string line = std::to_string(k) + " " + std::to_string(type) + " " + std::to_string(code) + " " +
                         std::to_string(length) + "\n";
      Append(dir + "/messages.txt", line.data(), line.size());
      bool ok = true;
      if (type == 1) ok = Answer(fd, badConfirm ? 7 : 6, 7);
      else if (type == 4) ok = dropHeartbeat != 0 && ++heartbeats == dropHeartbeat ? false : Answer(fd, 7, 0);
      else if (type == 9) ok = Answer(fd, 10, 0) && !closeAfterPort;
      if (!ok) break;
    }
    ::close(fd);
  }
}
