// What the stand-in peer programs share: big-endian fields, exact reads from
// a connection, appending to a record file, and the listening socket on a
// free loopback port announced as "PORT <n>" on standard output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace peerio {

inline uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void Append(const std::string& path, const void* bytes, size_t length) {
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  std::fwrite(bytes, 1, length, file);
  std::fclose(file);
}

// Reads exactly `length` bytes (each piece also appended to `stream` when it
// is not empty): false at the end of the connection.
inline bool Read(int fd, unsigned char* buffer, size_t length, const std::string& stream = std::string()) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, buffer + got, length - got, 0);
    if (n <= 0) return false;
    if (!stream.empty()) Append(stream, buffer + got, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return true;
}

// A listening socket on a free loopback port, announced on standard output;
// -1 (after `program`'s error line) when it cannot be had.
inline int ListenAndAnnounce(const char* program) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror(program);
    if (listener >= 0) ::close(listener);
    return -1;
  }
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  return listener;
}

}  // namespace peerio
