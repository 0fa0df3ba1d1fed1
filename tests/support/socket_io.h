// Test support: whole transfers on a connected socket, for the
// communication-method stand-ins that tests give a session (its send and
// receive slots answer 0 when every byte went, -1 when the socket failed or
// was closed).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zoztest {

// Sends the `length` bytes at `bytes` on `fd`; a send that a signal
// interrupted is tried again.
inline int SendAll(int fd, const void* bytes, int32_t length) {
  const auto* p = static_cast<const char*>(bytes);
  int32_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// Receives exactly `length` bytes from `fd` into `buffer`.
inline int RecvAll(int fd, void* buffer, int32_t length) {
  auto* p = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < length) {
    ssize_t n = recv(fd, p + done, static_cast<size_t>(length - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// The data segments that the connections established at `port` received
// (`key` "data_segs_in:") or sent ("data_segs_out:"), summed from ss: -1
// when ss gave nothing.
inline long Segments(int port, const std::string& key) {
  const std::string command = "ss -tinH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::FILE* in = popen(command.c_str(), "r");
  if (in == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  pclose(in);
  long total = 0;
  bool any = false;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    total += std::atol(text.c_str() + at + key.size());
    any = true;
  }
  return any ? total : -1;
}

// The data segments that the connections established at `port` received,
// summed (ss's data_segs_in of each): -1 when ss gave nothing.
inline long SegmentsIn(int port) { return Segments(port, "data_segs_in:"); }

// The data segments that the connections established at `port` sent,
// summed (ss's data_segs_out of each): -1 when ss gave nothing.
inline long SegmentsOut(int port) { return Segments(port, "data_segs_out:"); }

}  // namespace zoztest
