// A port for the HTTP method of the server a web administration test
// starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace webtest {

// A port the HTTP method accepts (at most 32767) that is free now; 0 when
// none was found.
inline int FreeHttpPort() {
  std::random_device seed;
  std::mt19937 draw(seed());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int i = 0; i < 50; ++i) {
    int p = ports(draw);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return p;
  }
  return 0;
}

}  // namespace webtest
