// Stand-in of the ONC RPC portmapper (version 2, over TCP with record
// marking): listens on a free loopback port (printed as "PORT <n>" on
// standard output) and answers GETPORT from the registrations it is given.
//
//   zozpmap --record FILE [--map PROG:VERS:PROT:PORT]... [--silent]
//
// Each call is recorded in FILE as "GETPORT <prog> <vers> <prot> <answer>"
// (or "BAD" for a call it cannot read). --silent reads the calls and never
// answers.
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

using peerio::Be32;
using peerio::Put32;
using peerio::Read;

struct Mapping {
  uint32_t program, version, protocol, port;
};

void Record(const std::string& path, const std::string& line) {
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fputs(line.c_str(), file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  std::vector<Mapping> maps;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    Mapping m{};
    if (a == "--record" && i + 1 < argc) record = argv[++i];
    else if (a == "--silent") silent = true;
    else if (a == "--map" && i + 1 < argc &&
             std::sscanf(argv[++i], "%u:%u:%u:%u", &m.program, &m.version, &m.protocol, &m.port) == 4)
      maps.push_back(m);
    else {
      std::fprintf(stderr, "zozpmap: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  int listener = peerio::ListenAndAnnounce("zozpmap");
  if (listener < 0) return 1;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    unsigned char mark[4];
    unsigned char call[1024];
    for (;;) {
      if (!Read(fd, mark, 4)) break;
      uint32_t length = Be32(mark) & 0x7FFFFFFFu;
      if (length > sizeof call || length < 40 || !Read(fd, call, length)) {
        Record(record, "BAD\n");
        break;
      }
      // xid, CALL, rpcvers 2, program, version, procedure, credential,
      // verifier, then the four arguments.
      uint32_t at = 24;
      uint32_t credential = Be32(call + at + 4);
      at += 8 + ((credential + 3) & ~3u);
      if (at + 8 > length) { Record(record, "BAD\n"); break; }
      uint32_t verifier = Be32(call + at + 4);
      at += 8 + ((verifier + 3) & ~3u);
      if (Be32(call + 4) != 0 || Be32(call + 8) != 2 || Be32(call + 12) != 100000 || Be32(call + 16) != 2 ||
          Be32(call + 20) != 3 || at + 16 > length) {
        Record(record, "BAD\n");
        break;
      }
      uint32_t program = Be32(call + at), version = Be32(call + at + 4), protocol = Be32(call + at + 8);
      uint32_t port = 0;
      for (const Mapping& m : maps)
        if (m.program == program && m.version == version && m.protocol == protocol) port = m.port;
      Record(record, "GETPORT " + std::to_string(program) + " " + std::to_string(version) + " " +
                         std::to_string(protocol) + " " + std::to_string(port) + "\n");
      if (silent) continue;
      unsigned char reply[4 + 28];
      Put32(reply, 0x80000000u | 28);
      Put32(reply + 4, Be32(call));  // xid
      Put32(reply + 8, 1);           // REPLY
      Put32(reply + 12, 0);          // MSG_ACCEPTED
      Put32(reply + 16, 0);          // verifier AUTH_NULL
      Put32(reply + 20, 0);
      Put32(reply + 24, 0);          // SUCCESS
      Put32(reply + 28, port);
      if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
    }
    ::close(fd);
  }
}
