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

namespace {

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Append(const std::string& path, const void* bytes, size_t length) {
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  std::fwrite(bytes, 1, length, file);
  std::fclose(file);
}

// Reads exactly `length` bytes, recording them: false at the end of the
// connection.
bool Read(int fd, unsigned char* buffer, size_t length, const std::string& stream) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, buffer + got, length - got, 0);
    if (n <= 0) return false;
    Append(stream, buffer + got, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return true;
}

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
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("zozconsole");
    return 1;
  }
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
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
