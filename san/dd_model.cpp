// The device model of an INQUIRY answer: the product identification is
// matched against the model table of the device type, in table order, with
// a few fall-back rules for sequential devices that no row names. The tables
// are in dd_model_tables.cpp; see san/README.md, "Device-driver code".
#include <cstring>

#include "san/dd.h"

namespace {

bool Begins(const uint8_t* inquiry, const char* prefix, size_t length) {
  // The product identification is 16 bytes at byte 16; the compare may run
  // on into the revision field (bytes 32-35) and beyond, within the 56 bytes.
  if (16 + length > 56) return false;
  return std::memcmp(inquiry + 16, prefix, length) == 0;
}

int Lookup(const DdModelRow* rows, int count, const uint8_t* inquiry) {
  for (int i = 0; i < count; ++i)
    if (Begins(inquiry, rows[i].prefix, static_cast<size_t>(rows[i].compareLength))) return rows[i].model;
  return -1;
}

}  // namespace

int dd_dev_model_stoe(const uint8_t* inquiry) {
  if (inquiry == nullptr) return -1;
  int model = -1;
  switch (inquiry[0]) {
    case 1:
      model = Lookup(dd_dev_model_stoe_tape_table, dd_dev_model_stoe_tape_count, inquiry);
      if (model != -1) return model;
      if (Begins(inquiry, "EXB-8200", 8)) return inquiry[36] == ' ' ? 22 : 28;
      if (Begins(inquiry, "4220", 4) || Begins(inquiry, "4280", 4)) return (inquiry[55] & 0x02) ? 61 : 60;
      if (Begins(inquiry, "ULTRIUM", 7)) {
        if (Begins(inquiry, "ULTRIUM-TD1", 11) || Begins(inquiry, "ULTRIUM-TD2", 11)) return -1;
        return 56;
      }
      return -1;
    case 8:
      return Lookup(dd_dev_model_stoe_library_table, dd_dev_model_stoe_library_count, inquiry);
    case 4:
    case 7:
      return Lookup(dd_dev_model_stoe_optical_table, dd_dev_model_stoe_optical_count, inquiry);
    default:
      return -1;
  }
}
