// Test support: the project's own client of the shared-memory method. It
// connects to the method's TCP port, runs the client side of the handshake
// (read 0, send the buffer size, read the status, the segment id and the four
// queue keys, attach, answer 0), then moves bytes through its buffers in the
// segment and 16-byte descriptors through the queues, and answers the closing
// handshake. Raw access to the queues lets a test send what a well-behaved
// client never would. The destructor detaches the segment and removes the
// session's four queues (by their ids), so nothing is left in the system even
// when the server side failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zoztest {

class ShmClient {
 public:
  // The descriptor of the queues, in the machine's own byte order.
  struct Descriptor {
    int32_t index;
    int32_t offset;
    int32_t size;
    int32_t used;
  };
  // Queue numbers, in the order the server sends the keys.
  enum Queue { SERVER_FULL = 0, SERVER_EMPTY = 1, CLIENT_FULL = 2, CLIENT_EMPTY = 3 };

  ShmClient() = default;
  ~ShmClient();
  ShmClient(const ShmClient&) = delete;
  ShmClient& operator=(const ShmClient&) = delete;

  // Connects to the loopback port: true when connected.
  bool ConnectSocket(int port);
  // The whole handshake with buffer size `bufferSize`: 0 done; 1 the server
  // answered status 1 (it could not set the buffers up); -1 the socket
  // failed or the server ended the connection; -2 the segment could not be
  // attached or a queue could not be found.
  int Handshake(int32_t bufferSize, int timeoutMs = 20000);
  // ConnectSocket and Handshake.
  int Connect(int port, int32_t bufferSize, int timeoutMs = 20000);

  // Integers on the socket, 4 bytes in the machine's own byte order.
  bool WriteInt(int32_t value);
  bool ReadInt(int32_t* value, int timeoutMs = 20000);
  // Reads until the server ends the connection: true when it did within the
  // bound.
  bool WaitForEnd(int timeoutMs = 20000);
  void CloseSocket();

  // Verb bytes to the server: fills client-to-server buffers and posts each
  // one that is full; Flush posts a partly filled one. False when no buffer
  // came back within the bound or a queue failed.
  bool Send(const std::string& bytes, int timeoutMs = 20000);
  bool Flush();
  // Exactly `length` bytes from the server within the bound, or false.
  bool Recv(size_t length, std::string* bytes, int timeoutMs = 20000);
  // The next full buffer from the server as it came (its descriptor and its
  // bytes); the buffer is given back at once.
  bool RecvBuffer(Descriptor* descriptor, std::string* bytes, int timeoutMs = 20000);
  // The closing handshake: waits for the server's 0 and answers 0.
  bool AnswerClose(int timeoutMs = 20000);

  // Raw queue access.
  bool Post(Queue queue, const Descriptor& descriptor);
  bool Take(Queue queue, Descriptor* descriptor, int timeoutMs = 20000);
  // The number of messages on a queue; -1 when it is gone.
  int Depth(Queue queue) const;
  // Whether the queue the handshake found still exists.
  bool QueueExists(Queue queue) const;
  // Writes bytes straight into the segment at an offset from its start.
  void WriteSegment(int32_t offset, const std::string& bytes);

  int segmentId() const { return segmentId_; }
  key_t key(int i) const { return keys_[i]; }
  int32_t bufferSize() const { return bufferSize_; }
  int socket() const { return socket_; }

 private:
  int socket_ = -1;
  int segmentId_ = -1;
  unsigned char* base_ = nullptr;
  key_t keys_[4] = {-1, -1, -1, -1};
  int queues_[4] = {-1, -1, -1, -1};
  int32_t bufferSize_ = 0;
  bool sendHeld_ = false;
  Descriptor send_{};
  bool recvHeld_ = false;
  Descriptor recv_{};
  int32_t recvPosition_ = 0;
};

}  // namespace zoztest
