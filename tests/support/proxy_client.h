// Test support: the proxy side of the web proxy exchange, over the project's
// own verb client and the kernel's DES: Identify, ProxyClient (0x5E) with the
// administrator's name, the 20-byte SignOnResp, the password proof with a
// session key of the client's choice and AuthResult; then enciphered "HTML"
// and "BYE" commands, each answered with a return-code line and, for a page,
// an enciphered block. Every wait is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/verb_client.h"

namespace zoztest {

// ProxyClient with the name at (offset, length) of its variable area; the
// defaults locate `name` itself.
Bytes ProxyClientVerb(const std::string& name, int offset = -1, int length = -1);

struct ProxyAnswer {
  std::string line;  // "RC_OK 1024000" and the like
  std::string page;  // the deciphered block up to its first zero byte
  size_t blockSize = 0;
};

class ProxyClient {
 public:
  // Connects, identifies and sends ProxyClient for `name`: the SignOnResp
  // result byte, or -1 when none came.
  int Begin(int port, const Bytes& proxyVerb);
  // The password proof and AuthResult: the result byte (1 success), or -1.
  int Prove(const std::string& password);
  // Sends one command enciphered under the session key, split into `pieces`
  // sends with a pause between them.
  bool Send(const std::string& command, int pieces = 1);
  // The return-code line and, for "RC_OK n", the n-byte block deciphered.
  std::optional<ProxyAnswer> Read(int timeoutMs = 20000);
  bool WaitClosed(int timeoutMs = 20000) { return peer_.WaitClosed(timeoutMs); }
  VerbClient& peer() { return peer_; }

 private:
  VerbClient peer_;
  Bytes key_;
};

}  // namespace zoztest
