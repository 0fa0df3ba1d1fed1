// The system's count of the bytes a TCP connection has received from its
// peer, read apart from the rest of the TCP/IP method: the system's own
// header for the connection's figures holds the count, the C library's does
// not, and the two cannot stand in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "session/comm_int.h"

namespace comm {

bool TcpBytesReceived(int socket, uint64_t* bytes) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  *bytes = info.tcpi_bytes_received;
  return true;
}

}  // namespace comm
