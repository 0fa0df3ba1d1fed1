// The client side of the 661X library manager daemon's protocol. Every call
// opens its own connection to the daemon's UNIX stream socket, sends the
// 44-byte request header (and for a library request the caller's record),
// reads the daemon's answer and closes the connection.
#include "san/hmzatl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

int lib_debug = 0;

namespace {

constexpr const char* kDefaultSocket = "/etc/.6614sock";
constexpr int kBroken = 5;  // EIO: the exchange broke off
constexpr int kNoDevice = 19;
constexpr int kBadAddress = 14;
constexpr int kRestart = 85;

// The request codes: type, record length (bits 31-16 of the code) and the
// offset of the return-code field.
constexpr HmzRequestType kRequests[] = {
    {0x00406D39u, 0x0C, 64, 20},     {0x00446D33u, 0x07, 68, 20},     {0x00486D42u, 0x0F, 72, 28},
    {0x004C6D31u, 0x01, 76, 28},     {0x004C6D32u, 0x02, 76, 28},     {0x00506D34u, 0x03, 80, 28},
    {0x00506D36u, 0x0A, 80, 28},     {0x00586D38u, 0x21, 88, 16},     {0x006A6D47u, 0x34, 106, -1},
    {0x02546D40u, 0x0D, 596, 24},    {0x02546D41u, 0x0E, 596, 24},    {0x045C6D37u, 0x18, 1116, 40},
    {0x10246D3Au, 0x22, 4132, 20},   {0x8C006D49u, 0x36, 0x8C00, -1}, {0xB4006D48u, 0x35, 0xB400, -1},
};

// Guards socketPath. OpenSocket copies the path under the lock and connects after releasing it.
std::mutex pathMutex;
std::string socketPath = kDefaultSocket;

// Copied with memcpy because record fields need not be aligned. Words stay in host byte order, as
// both ends of a UNIX socket run on the same machine.
void PutWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
int32_t GetWord(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Byte 0 is the request type, 1 to 35 the library name with its terminator, 36 a partition or
// descriptor, 40 the process id. Clearing first terminates the name and leaves it empty for
// requests without one.
void Header(uint8_t* header, uint8_t type, int32_t word) {
  std::memset(header, 0, HMZ_HEADER_SIZE);
  header[0] = type;
  PutWord(header + 36, word);
  PutWord(header + 40, static_cast<int32_t>(getpid()));
}

// Sends the header and reads the 4-byte answer on a connection of its own:
// 0 with the answer, else an error number.
int Exchange(const uint8_t* header, int32_t* answer, int* socketOut = nullptr) {
  int s = OpenSocket();
  if (s < 0) return -1;
  int rc = WriteFD(s, header, HMZ_HEADER_SIZE);
  uint8_t word[4] = {};
  if (rc == 0) rc = ReadFD(s, word, 4);
  if (rc == 0) *answer = GetWord(word);
  // On success the open socket passes to a caller that asked for it, who must close it. In every
  // other case it is closed here, so a caller has nothing to close after an error.
  if (socketOut != nullptr && rc == 0) {
    *socketOut = s;
    return 0;
  }
  close(s);
  return rc;
}

}  // namespace

const HmzRequestType* HmzFindRequest(uint32_t code) {
  for (const HmzRequestType& r : kRequests)
    if (r.code == code) return &r;
  return nullptr;
}

void HmzSetSocketPathForTest(const char* path) {
  std::lock_guard<std::mutex> g(pathMutex);
  socketPath = path != nullptr ? path : kDefaultSocket;
}

int OpenSocket() {
  std::string path;
  {
    std::lock_guard<std::mutex> g(pathMutex);
    path = socketPath;
  }
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) {
    if (lib_debug) std::printf("libhmz: Error %d on socket() call\n", errno);
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminator, which the zeroed address supplies; a longer one is
  // refused rather than cut, since a shortened path would name another socket.
  if (path.size() >= sizeof address.sun_path) {
    close(s);
    if (lib_debug) std::printf("libhmz: Error %d on connect() call\n", ENAMETOOLONG);
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const socklen_t length = static_cast<socklen_t>(path.size() + offsetof(sockaddr_un, sun_path));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (lib_debug) std::printf("libhmz: Error %d on connect() call\n", errno);
    close(s);
    return -1;
  }
  return s;
}

// A stream socket may accept only part of the data, so the loop goes on from where the last send
// stopped. 0 means that all bytes were handed over, not that the daemon has read them.
int WriteFD(int s, const void* data, int length) {
  const auto* p = static_cast<const uint8_t*>(data);
  int remaining = length;
  while (remaining > 0) {
    // A daemon that went away gives an error, not a signal.
    ssize_t n = send(s, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lib_debug) std::printf("libhmz: Error %d writing to socket\n", errno);
      return errno;
    }
    if (n == 0) {
      // Nothing transferred: the request did not reach the daemon.
      if (lib_debug) std::printf("libhmz: Zero bytes written to socket, remaining %d\n", remaining);
      return kBroken;
    }
    p += n;
    remaining -= static_cast<int>(n);
  }
  return 0;
}

// Returns 0 only when exactly `length` bytes have arrived, however they were split: a 4132-byte
// record may come as 4096 and then 36. A connection closed earlier gives 5, with part of the
// buffer already overwritten.
int ReadFD(int s, void* buffer, int length) {
  auto* p = static_cast<uint8_t*>(buffer);
  int remaining = length;
  while (remaining > 0) {
    ssize_t n = read(s, p, static_cast<size_t>(remaining));
    if (n < 0) {
      if (errno == EINTR || errno == kRestart) continue;
      if (lib_debug) std::printf("libhmz: Error %d reading from socket\n", errno);
      return errno;
    }
    if (n == 0) {
      if (lib_debug) std::printf("libhmz: Zero bytes read from socket, remaining %d\n", remaining);
      return kBroken;
    }
    p += n;
    remaining -= static_cast<int>(n);
  }
  return 0;
}

int open_hmzatl(const char* libraryName) {
  const char* name = libraryName != nullptr ? libraryName : "";
  if (lib_debug) std::printf("open_hmzatl: Library %s\n", name);
  std::string library = name;
  uint8_t type = HMZ_REQ_OPEN;
  int32_t partition = 0;
  // "lib1/qvr3" becomes library "lib1" and partition 3: the 4 skips "/qvr", and the name is cut at
  // the slash. Only all-lower or all-upper case is recognised; a suffix without a number gives
  // partition 0.
  size_t qvr = library.find("/qvr");
  if (qvr == std::string::npos) qvr = library.find("/QVR");
  if (qvr != std::string::npos) {
    type = HMZ_REQ_OPEN_QVR;
    partition = static_cast<int32_t>(std::strtol(library.c_str() + qvr + 4, nullptr, 10));
    library.resize(qvr);
  }
  // The header holds 34 characters and the terminator.
  if (library.size() > HMZ_MAX_NAME) {
    errno = kBroken;
    return -1;
  }
  uint8_t header[HMZ_HEADER_SIZE];
  Header(header, type, partition);
  std::memcpy(header + 1, library.data(), library.size());
  int32_t answer = 0;
  int rc = Exchange(header, &answer);
  if (rc != 0) {
    errno = kBroken;
    return -1;
  }
  // Only -1 means refusal; any other answer, 0 included, is the descriptor.
  if (answer == -1) {
    errno = kNoDevice;
    return -1;
  }
  return answer;
}

int close_hmzatl(int descriptor) {
  if (lib_debug) std::printf("close_hmzatl: Library descriptor %d\n", descriptor);
  uint8_t header[HMZ_HEADER_SIZE];
  Header(header, HMZ_REQ_CLOSE, descriptor);
  int32_t status = 0;
  // A failed exchange leaves no status to read, so it is reported as 5 before the daemon's answer
  // is looked at.
  if (Exchange(header, &status) != 0) {
    errno = kBroken;
    return -1;
  }
  if (status != 0) {
    errno = status;
    return -1;
  }
  return 0;
}

// The header goes first, and the record follows on the same connection only after the daemon
// answers 0. The reply overwrites the record in place, so the caller's buffer must have the full
// length of the request's row: code 0x00406D39 needs 64 bytes.
int ioctl_hmzatl(int descriptor, uint32_t requestCode, void* record) {
  if (lib_debug) std::printf("ioctl_hmzatl: Library descriptor %d\n", descriptor);
  const HmzRequestType* request = HmzFindRequest(requestCode);
  if (request == nullptr || record == nullptr) {
    errno = kBadAddress;
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(record);
  // Requests whose offset is -1 have no return-code field; for them this does nothing and errno
  // alone carries the error.
  auto setCode = [&](int32_t value) {
    if (request->returnCodeAt >= 0) PutWord(bytes + request->returnCodeAt, value);
  };
  setCode(0);
  uint8_t header[HMZ_HEADER_SIZE];
  Header(header, request->type, descriptor);
  int32_t status = 0;
  int s = -1;
  // The socket comes back only with rc 0, so the close below is tied to that case. It is closed
  // for a refused request too.
  int rc = Exchange(header, &status, &s);
  if (rc == 0) {
    if (status == 0) {
      rc = WriteFD(s, bytes, request->length);
      if (rc == 0) rc = ReadFD(s, bytes, request->length);
    }
    close(s);
  }
  // Covers both a failed header exchange and a break while the record was in transit. It must come
  // before the status test, because `status` keeps its initial 0 when no answer arrived.
  if (rc != 0) {
    setCode(HMZ_RC_NOT_REACHED);
    errno = kBroken;
    return -1;
  }
  if (status != 0) {
    errno = status;
    setCode(HMZ_RC_REFUSED);
    return -1;
  }
  // The exchange worked, but the daemon may still report a failure in the record. That code is
  // left in place for the caller, and errno becomes 5.
  if (request->returnCodeAt >= 0 && GetWord(bytes + request->returnCodeAt) != 0) {
    errno = kBroken;
    return -1;
  }
  return 0;
}
