// Test support: reading back what a display or a command wrote to an
// output stream of the test's own, record by record (kernel/out.h gives the
// record types and their headers).
#pragma once

#include <string>

#include "kernel/out.h"

namespace zoztest {

// The text of a text or message record of `stream` whose type byte `type`
// was just read: its header is passed over and its bytes read.
inline std::string RecordText(OutputStream* stream, unsigned char type) {
  unsigned char head[12];
  int skip = type == OUT_REC_MESSAGE ? 12 : 2;
  outGetNext(stream, head, skip);
  int n = (head[skip - 2] << 8) | head[skip - 1];
  std::string part(static_cast<size_t>(n), '\0');
  outGetNext(stream, part.data(), n);
  return part;
}

// The texts of the records of `stream` joined as they were written, up to
// its end record.
inline std::string JoinedRecords(OutputStream* stream) {
  std::string text;
  for (;;) {
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
    text += RecordText(stream, type);
  }
  return text;
}

}  // namespace zoztest
