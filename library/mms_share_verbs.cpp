// The layout of library-sharing verbs: building a request or an answer field
// by field, reading texts bounded by the verb's own length, and the EndTxn
// terminator. Both sides (library/mms_share_client.cpp and
// library/mms_share_manager.cpp) use these. See library/README.md,
// "Library sharing".
#include <cstring>

#include "kernel/pk.h"
#include "library/mms_share_int.h"

namespace mm::share {

// The fixed area starts as zeros and the texts are appended behind it, so a field nobody sets
// reads as 0 or as an empty text.
VerbBuilder::VerbBuilder(uint32_t code, int area) : code_(code), area_(area), bytes_(static_cast<size_t>(area), 0) {}

// Stores an offset from the end of the fixed area and a length. After "LIB1" (0, 4) a text "D1"
// gets (4, 2). Over-long texts are cut to the maximum.
void VerbBuilder::Text(int field, const char* text, int maximum) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > static_cast<size_t>(maximum)) length = static_cast<size_t>(maximum);
  const size_t offset = bytes_.size() - static_cast<size_t>(area_);
  SetTwo(&bytes_[static_cast<size_t>(field)], length == 0 ? 0 : static_cast<uint32_t>(offset));
  SetTwo(&bytes_[static_cast<size_t>(field) + 2], static_cast<uint32_t>(length));
  if (length != 0) bytes_.insert(bytes_.end(), text, text + length);
}

void VerbBuilder::Two(int field, uint32_t value) { SetTwo(&bytes_[static_cast<size_t>(field)], value); }
void VerbBuilder::Four(int field, uint32_t value) { SetFour(&bytes_[static_cast<size_t>(field)], value); }

// The 8 in byte 2 marks the long header, with code and length in four bytes each. The pointer is
// to the builder's own bytes, so it ends with the builder or a further Text.
unsigned char* VerbBuilder::Finish() {
  SetTwo(&bytes_[0], 0);
  bytes_[2] = 8;
  bytes_[3] = 0xA5;
  SetFour(&bytes_[4], code_);
  SetFour(&bytes_[8], static_cast<uint32_t>(bytes_.size()));
  return bytes_.data();
}

uint32_t VerbCode(const unsigned char* verb) { return verb[2] == 8 ? GetFour(verb + 4) : verb[2]; }

// The short header has its length in the first two bytes and its code in byte 2, as BuildEndTxn
// writes it.
uint32_t VerbLength(const unsigned char* verb) { return verb[2] == 8 ? GetFour(verb + 8) : GetTwo(verb); }

bool ReadText(const unsigned char* verb, int field, int area, int maximum, char* out) {
  out[0] = '\0';
  const uint32_t total = VerbLength(verb);
  if (static_cast<uint32_t>(field) + 4 > total) return false;
  const uint32_t offset = GetTwo(verb + field);
  const uint32_t length = GetTwo(verb + field + 2);
  if (length == 0) return true;
  // Offset and length are two-byte values, so this sum cannot wrap. With area 20, offset 4 and
  // length 6, a total of 30 passes and 29 is refused.
  if (static_cast<uint32_t>(area) + offset + length > total) return false;
  const uint32_t kept = length > static_cast<uint32_t>(maximum) ? static_cast<uint32_t>(maximum) : length;
  std::memcpy(out, verb + area + offset, kept);
  out[kept] = '\0';
  return true;
}

bool ReadText(const unsigned char* verb, int field, int area, int maximum, std::string* out) {
  std::vector<char> buffer(static_cast<size_t>(maximum) + 1);
  bool ok = ReadText(verb, field, area, maximum, buffer.data());
  // Copies up to the first zero byte, so a text with one inside is shortened.
  out->assign(buffer.data());
  return ok;
}

uint8_t ReadByte(const unsigned char* verb, int field) {
  return static_cast<uint32_t>(field) < VerbLength(verb) ? verb[field] : 0;
}

uint32_t ReadFour(const unsigned char* verb, int field) {
  return static_cast<uint32_t>(field) + 4 <= VerbLength(verb) ? GetFour(verb + field) : 0;
}

void BuildEndTxn(unsigned char out[6], int outcome, int reason) {
  SetTwo(out, 6);
  out[2] = V_END_TXN;
  out[3] = 0xA5;
  out[4] = static_cast<unsigned char>(outcome);
  out[5] = static_cast<unsigned char>(reason);
}

int MapReason(int reason) {
  if (reason == 0) return 0;
  if (reason == 8 || reason == 9) return 4;
  return 2;
}

}  // namespace mm::share
