// Stand-in of the enterprise event console: listens on a free loopback port
// (printed as "PORT <n>" on standard output), reads the framed event texts
// the program sends and records them.
//
//   zozconsole --record DIR [--refuse] [--drop-after N]
//
// DIR/stream-<k>.bin receives every byte of connection k as it came; after
// each whole frame a line "frame <k> <L> <m>" is appended to DIR/frames.txt.
// --refuse closes every connection at once; --drop-after N closes a
// connection after its N-th frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/peer_io.h"

namespace {

using peerio::Append;
using peerio::Be32;
using peerio::Read;

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool refuse = false;
  long dropAfter = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) dir = argv[++i];
    else if (a == "--refuse") refuse = true;
    else if (a == "--drop-after" && i + 1 < argc) dropAfter = std::strtol(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "zozconsole: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "zozconsole: --record DIR is required\n");
    return 2;
  }
  int listener = peerio::ListenAndAnnounce("zozconsole");
  if (listener < 0) return 1;
  for (int k = 1;; ++k) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (refuse) {
      ::close(fd);
      continue;
    }
    std::string stream = dir + "/stream-" + std::to_string(k) + ".bin";
    std::vector<unsigned char> buffer(1 << 20);
    for (long frames = 0; dropAfter == 0 || frames < dropAfter; ++frames) {
      unsigned char header[36];
      if (!Read(fd, header, sizeof header, stream)) break;
      if (std::memcmp(header, "<START>>", 8) != 0) break;
      uint32_t total = Be32(header + 28);
      uint32_t first = Be32(header + 32);
      if (total > buffer.size() || first > total) break;
      if (!Read(fd, buffer.data(), total, stream)) break;
      std::string line = "frame " + std::to_string(k) + " " + std::to_string(total) + " " + std::to_string(first) + "\n";
      Append(dir + "/frames.txt", line.data(), line.size());
    }
    ::close(fd);
  }
}
