// Two helpers of the connections' addresses and of the stored forms of
// secrets that need nothing of a session: the resolution of a server's or a
// console's address (GetHostNumber, contract/comm.h) and the hexadecimal text
// of the stored-password form (ConvertToHex, ConvertFromHex, hctouc,
// hcpairtouc, contract/sm_srvdef.h). They stand beneath the session manager
// so that the administration and the shared-device code reach them without
// it; kernel/ps.h keeps its own hexadecimal conversions, with other rules.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm_srvdef.h"

// ---------------------------------------------------------------------------
// Address resolution
// ---------------------------------------------------------------------------

int GetHostNumber(const char* name, uint32_t* addressOut) {
  if (name == nullptr || addressOut == nullptr) return -1;
  in_addr dotted{};
  if (inet_pton(AF_INET, name, &dotted) == 1) {
    *addressOut = dotted.s_addr;
    return 0;
  }
  // Looked up in lower case, on a copy: the caller's text (a server
  // definition's address) stays as it is.
  char lower[NI_MAXHOST];
  size_t length = strnlen(name, sizeof(lower));
  if (length == 0 || length >= sizeof(lower)) return -1;
  for (size_t i = 0; i <= length; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(lower, nullptr, &hints, &result);
  TRACE(TR_TCPINFO, "GetHostNumber: lookup of %s returned %d\n", lower, rc);
  if (rc != 0 || result == nullptr) {
    if (result != nullptr) freeaddrinfo(result);
    return -1;
  }
  *addressOut = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return 0;
}

// ---------------------------------------------------------------------------
// Hexadecimal helpers
// ---------------------------------------------------------------------------

unsigned char hctouc(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 70;
}

unsigned char hcpairtouc(const char* pair) {
  return static_cast<unsigned char>((hctouc(pair[0]) << 4) | (hctouc(pair[1]) & 0x0F));
}

void ConvertToHex(const unsigned char* bytes, int length, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[length > 0 ? 2 * length : 0] = '\0';
}

int ConvertFromHex(const char* text, unsigned char* out, int outSize) {
  if (text == nullptr) return -1;
  size_t length = std::strlen(text);
  if (length % 2 != 0 || static_cast<int>(length / 2) > outSize) return -1;
  for (size_t i = 0; i < length; ++i) {
    if (hctouc(text[i]) > 15) return -1;
  }
  for (size_t i = 0; i < length / 2; ++i) out[i] = hcpairtouc(text + 2 * i);
  return static_cast<int>(length / 2);
}
