// The cipher of stored passwords: the key comes from the decimal text of a
// key number (session/server_defs.cpp derives it from a server's name), the
// chaining value is the one verb encryption uses. See kernel/des.h.
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "kernel/des.h"
#include "kernel/out.h"

int AdmEncryptPassword(uint32_t keyNumber, const unsigned char* bytes, int length, int direction,
                       unsigned char* out) {
  if (bytes == nullptr || out == nullptr || length < 0 || (direction != 0 && direction != 1)) return -1;
  char text[16];
  int textLength = std::snprintf(text, sizeof text, "%u", keyNumber);
  uint32_t key[2] = {0, 0};
  DesKeySchedule* schedule = nullptr;
  if (desEncodeKey(text, textLength, key) != 0 || desOpenKey(key[0], key[1], &schedule) != 0) {
    OUT_DIAG("Error storing password - insufficient memory.\n");
    return -1;
  }
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  if (out != bytes) std::memmove(out, bytes, static_cast<size_t>(length));
  int rc = desEncodeData(schedule, direction == 0 ? DES_ENCIPHER : DES_DECIPHER, chain, out, length);
  desCloseKey(schedule);
  key[0] = key[1] = 0;
  return rc == 0 ? 0 : -1;
}
