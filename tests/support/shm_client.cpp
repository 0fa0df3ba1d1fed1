// The project's own shared-memory client (see shm_client.h).
#include "tests/support/shm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zoztest {

namespace {

constexpr long kDescriptorType = 1;

// The layout System V message calls require: a long type first, then the payload. The sizes passed
// to them count the payload alone.
struct Message {
  long type;
  ShmClient::Descriptor descriptor;
};

// From the steady clock, so that setting the system time cannot stretch or cut a timeout.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ShmClient::~ShmClient() {
  if (base_ != nullptr) shmdt(base_);
  // The session's queues go, whatever the server did with them. They are
  // removed by the ids the handshake found, never by key: once the server
  // removed its key file another process's new key file may yield the same
  // keys.
  for (int id : queues_)
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  CloseSocket();
}

bool ShmClient::ConnectSocket(int port) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    CloseSocket();
    return false;
  }
  return true;
}

void ShmClient::CloseSocket() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

bool ShmClient::WriteInt(int32_t value) {
  if (socket_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE could
  // end the test program.
  return send(socket_, &value, sizeof(value), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(value));
}

// The bound covers the whole integer, however its bytes arrive: after one byte, the other three
// have only the time left. A timeout of 0 fails without reading.
bool ShmClient::ReadInt(int32_t* value, int timeoutMs) {
  if (socket_ < 0) return false;
  auto* p = reinterpret_cast<unsigned char*>(value);
  size_t done = 0;
  int64_t end = NowMs() + timeoutMs;
  while (done < sizeof(*value)) {
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd fd{socket_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) != 1) return false;
    ssize_t n = recv(socket_, p + done, sizeof(*value) - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whatever still arrives is dropped. A receive error counts as an end too, as does a socket
// already closed here.
bool ShmClient::WaitForEnd(int timeoutMs) {
  if (socket_ < 0) return true;
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd fd{socket_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) != 1) return false;
    char buffer[256];
    ssize_t n = recv(socket_, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

// The order of reads and writes is the protocol. The timeout applies to each of the seven integers
// read, so the whole can take up to seven times as long.
int ShmClient::Handshake(int32_t bufferSize, int timeoutMs) {
  int32_t value = -1;
  if (!ReadInt(&value, timeoutMs) || value != 0) return -1;
  if (!WriteInt(bufferSize)) return -1;
  int32_t status = -1;
  if (!ReadInt(&status, timeoutMs)) return -1;
  // Nothing further is read after a refusal, so the segment id and the keys keep their initial -1.
  if (status != 0) return 1;
  if (!ReadInt(&segmentId_, timeoutMs)) return -1;
  for (key_t& key : keys_) {
    int32_t k = 0;
    if (!ReadInt(&k, timeoutMs)) return -1;
    key = static_cast<key_t>(k);
  }
  bufferSize_ = bufferSize;
  void* address = shmat(segmentId_, nullptr, 0);
  // shmat reports failure as -1, not as a null pointer.
  bool attached = address != reinterpret_cast<void*>(-1);
  if (attached) base_ = static_cast<unsigned char*>(address);
  bool found = attached;
  for (int i = 0; found && i < 4; ++i) {
    // Without IPC_CREAT a queue that is not there is an error, so the client does not create one
    // in its place.
    queues_[i] = msgget(keys_[i], 0);
    found = queues_[i] >= 0;
  }
  // Sent on failure as well, so that the server learns that the client could not attach.
  if (!WriteInt(found ? 0 : 1)) return -1;
  return found ? 0 : -2;
}

int ShmClient::Connect(int port, int32_t bufferSize, int timeoutMs) {
  if (!ConnectSocket(port)) return -1;
  return Handshake(bufferSize, timeoutMs);
}

bool ShmClient::Post(Queue queue, const Descriptor& descriptor) {
  Message m{kDescriptorType, descriptor};
  // With IPC_NOWAIT a full queue gives false at once instead of blocking the test.
  return msgsnd(queues_[queue], &m, sizeof(m.descriptor), IPC_NOWAIT) == 0;
}

bool ShmClient::Take(Queue queue, Descriptor* descriptor, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    Message m{};
    // msgrcv has no timeout, so it is polled each millisecond. MSG_NOERROR cuts an overlong
    // message to the descriptor's size instead of failing; a short one leaves the remaining fields
    // zero.
    ssize_t n = msgrcv(queues_[queue], &m, sizeof(m.descriptor), kDescriptorType, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0) {
      *descriptor = m.descriptor;
      return true;
    }
    // Only an empty queue or an interruption is worth another try. A removed queue fails here
    // without waiting for the bound.
    if (errno != ENOMSG && errno != EINTR) return false;
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int ShmClient::Depth(Queue queue) const {
  msqid_ds status{};
  if (queues_[queue] < 0 || msgctl(queues_[queue], IPC_STAT, &status) != 0) return -1;
  return static_cast<int>(status.msg_qnum);
}

bool ShmClient::QueueExists(Queue queue) const {
  msqid_ds status{};
  return queues_[queue] >= 0 && msgctl(queues_[queue], IPC_STAT, &status) == 0;
}

void ShmClient::WriteSegment(int32_t offset, const std::string& bytes) {
  // The offset is not checked against the segment; keeping the write inside it is up to the
  // caller.
  if (base_ != nullptr) std::memcpy(base_ + offset, bytes.data(), bytes.size());
}

// Takes an empty buffer, fills it and posts it when full. With buffers of 100 bytes, 250 bytes
// post two and leave 50 in a held third, which the next Send continues or Flush posts. The timeout
// applies to each buffer waited for.
bool ShmClient::Send(const std::string& bytes, int timeoutMs) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!sendHeld_) {
      if (!Take(CLIENT_EMPTY, &send_, timeoutMs)) return false;
      send_.used = 0;
      sendHeld_ = true;
    }
    size_t room = static_cast<size_t>(bufferSize_ - send_.used);
    size_t n = bytes.size() - done < room ? bytes.size() - done : room;
    std::memcpy(base_ + send_.offset + send_.used, bytes.data() + done, n);
    send_.used += static_cast<int32_t>(n);
    done += n;
    if (send_.used == bufferSize_) {
      sendHeld_ = false;
      if (!Post(CLIENT_FULL, send_)) return false;
    }
  }
  return true;
}

bool ShmClient::Flush() {
  if (!sendHeld_ || send_.used == 0) return true;
  sendHeld_ = false;
  return Post(CLIENT_FULL, send_);
}

// A partly read buffer is kept between calls: from a full one of 100 bytes, Recv(30) leaves 70,
// and Recv(80) takes those and 10 from the next. On failure the bytes already taken are in `bytes`
// and will not come again.
bool ShmClient::Recv(size_t length, std::string* bytes, int timeoutMs) {
  bytes->clear();
  while (bytes->size() < length) {
    if (!recvHeld_) {
      if (!Take(SERVER_FULL, &recv_, timeoutMs)) return false;
      recvPosition_ = 0;
      recvHeld_ = true;
    }
    size_t available = static_cast<size_t>(recv_.used - recvPosition_);
    size_t n = length - bytes->size() < available ? length - bytes->size() : available;
    bytes->append(reinterpret_cast<const char*>(base_ + recv_.offset + recvPosition_), n);
    recvPosition_ += static_cast<int32_t>(n);
    // Given back as soon as its last byte is read, so the server can fill it again. A buffer that
    // came with nothing used goes back the same way.
    if (recvPosition_ >= recv_.used) {
      recvHeld_ = false;
      Descriptor back = recv_;
      back.used = 0;
      if (!Post(SERVER_EMPTY, back)) return false;
    }
  }
  return true;
}

// Passes over a buffer that Recv still holds, so call it only when Recv has read its last buffer
// to the end; otherwise the bytes come out of order. The caller's descriptor keeps the server's
// `used`; only the returned copy is zeroed.
bool ShmClient::RecvBuffer(Descriptor* descriptor, std::string* bytes, int timeoutMs) {
  if (!Take(SERVER_FULL, descriptor, timeoutMs)) return false;
  bytes->assign(reinterpret_cast<const char*>(base_ + descriptor->offset), static_cast<size_t>(descriptor->used));
  Descriptor back = *descriptor;
  back.used = 0;
  return Post(SERVER_EMPTY, back);
}

bool ShmClient::AnswerClose(int timeoutMs) {
  int32_t value = -1;
  // A value other than 0 is left unanswered.
  if (!ReadInt(&value, timeoutMs) || value != 0) return false;
  return WriteInt(0);
}

}  // namespace zoztest
