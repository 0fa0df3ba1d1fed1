// Network forms of the values that verb bodies carry: the 7-byte network
// date, and the 1-byte codes of object types, backup-group types and
// object-set protection. Pure functions; see verb/README.md.
#include "kernel/pk.h"
#include "verb/vb.h"

// ---------------------------------------------------------------------------
// Network date
// ---------------------------------------------------------------------------

int SmConvertToNetDate(PackedDate date, unsigned char* out) {
  if (out == nullptr) return -1;
  if (date.year == DATE_NONE_YEAR || date.year == DATE_LATEST_YEAR) {
    SetTwo(out, date.year == DATE_NONE_YEAR ? NET_DATE_YEAR_NONE : NET_DATE_YEAR_LATEST);
    for (int i = 2; i < NET_DATE_LENGTH; ++i) out[i] = 0;
    return 0;
  }
  SetTwo(out, 1900u + date.year);
  out[2] = date.mon;
  out[3] = date.day;
  out[4] = date.hour;
  out[5] = date.min;
  out[6] = date.sec;
  return 0;
}

int SmConvertFromNetDate(const unsigned char* net, PackedDate* out) {
  if (net == nullptr || out == nullptr) return -1;
  uint16_t year = GetTwo(net);
  if (year == NET_DATE_YEAR_NONE) {
    *out = DATE_NONE;
  } else if (year == NET_DATE_YEAR_LATEST || year == NET_DATE_YEAR_LATEST_ALT) {
    *out = DATE_LATEST;
  } else {
    // The year is kept in one byte; years outside 1900..2155 wrap.
    out->year = static_cast<uint8_t>((year - 1900) & 0xFF);
    out->mon = net[2];
    out->day = net[3];
    out->hour = net[4];
    out->min = net[5];
    out->sec = net[6];
  }
  return 0;
}

int SmConvertFromNetDateChecked(const unsigned char* net, PackedDate* out, int allowNull, int allowMax) {
  if (net == nullptr || out == nullptr) return -1;
  PackedDate date;
  SmConvertFromNetDate(net, &date);
  uint16_t year = GetTwo(net);
  bool marker = year == NET_DATE_YEAR_NONE || year == NET_DATE_YEAR_LATEST || year == NET_DATE_YEAR_LATEST_ALT;
  // Outside 1901..2154 the year byte would wrap or read as a marker.
  bool good = marker || (year > 1900 && year < 1900 + DATE_LATEST_YEAR);
  if (good) {
    unsigned char bytes[PACKED_DATE_LENGTH];
    DateToBytes(date, bytes);
    good = IsValidDateTime(bytes, PACKED_DATE_LENGTH, allowNull, allowMax) == 1;
  }
  *out = good ? date : DATE_NONE;
  return good ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Object types, group types, object-set protection
// ---------------------------------------------------------------------------

int SmConvertToNetObjType(int type) {
  switch (type & 0xFF) {
    case 0: return 255;
    case 1: return 2;
    case 5: return 6;
    case 6: return 7;
    case 9: return 9;
    case 10: return 10;
    case 11: return 13;
    case 12: return 14;
    case 13: return 15;
    case 14: return 16;
    case 15: return 17;
    case 16: return 18;
    case 98: return 253;
    case 99: return 254;
    default: return 1;  // 2 (file) and every value not listed
  }
}

int SmConvertFromNetObjType(int code) {
  switch (code & 0xFF) {
    case 255:
    case 5: return 0;
    case 2: return 1;
    case 6: return 5;
    case 7: return 6;
    case 9: return 9;
    case 10: return 10;
    case 13: return 11;
    case 14: return 12;
    case 15: return 13;
    case 16: return 14;
    case 17: return 15;
    case 18: return 16;
    case 253: return 98;
    case 254: return 99;
    default: return 2;  // 1 and every value not listed: a file
  }
}

int SmConvertToNetGroupType(int type) {
  int low = type & 0xFF;
  return low == 1 || low == 2 ? low : 0;
}

int SmConvertFromNetGroupType(int code) { return SmConvertToNetGroupType(code); }

int SmConvertToNetObjSetProt(int protection) {
  int low = protection & 0xFF;
  return low <= 2 ? low : 255;
}

int SmConvertFromNetObjSetProt(int code) { return SmConvertToNetObjSetProt(code); }
