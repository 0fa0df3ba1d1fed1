// Test support: whole transfers on a connected socket, for the
// communication-method stand-ins that tests give a session (its send and
// receive slots answer 0 when every byte went, -1 when the socket failed or
// was closed).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace zoztest
