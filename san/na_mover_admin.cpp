// The server role's DEFINE, UPDATE, DELETE and QUERY DATAMOVER and DISK
// commands: the keywords read into the attribute records, the operations of
// san/na_mover_cmds.cpp run in the command's transaction, and the listings
// (see san/README.md, "Data-mover and disk commands").
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "san/na.h"
#include "san/na_int.h"

namespace {

struct Keyword {
  const char* name;
  int minimum;
  uint32_t mask;
};

// DATAMOVER keywords; TYPE only at definition.
const Keyword kMoverKeywords[] = {
    {"TYPE", 4, NA_DM_MASK_TYPE},           {"HLADDRESS", 3, NA_DM_MASK_HLADDRESS},
    {"LLADDRESS", 3, NA_DM_MASK_LLADDRESS}, {"USERID", 4, NA_DM_MASK_USERID},
    {"PASSWORD", 4, NA_DM_MASK_PASSWORD},   {"WWN", 3, NA_DM_MASK_WWN},
    {"SERIAL", 3, NA_DM_MASK_SERIAL},       {"COPYTHREADS", 4, NA_DM_MASK_COPYTHREADS},
    {"DATAFORMAT", 5, NA_DM_MASK_DATAFORMAT}, {"ONLINE", 3, NA_DM_MASK_ONLINE},
};
const Keyword kDiskKeywords[] = {
    {"WWN", 3, NA_DISK_MASK_WWN}, {"SERIAL", 3, NA_DISK_MASK_SERIAL}, {"ONLINE", 3, NA_DISK_MASK_ONLINE}};

std::string Upper(const char* text) {
  std::string s(text != nullptr ? text : "");
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A value of 1 to size - 1 characters: false when empty or longer.
bool Take(const std::string& value, char* out, size_t size) {
  if (value.empty() || value.size() >= size) return false;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

bool Number(const std::string& value, long low, long high, int32_t* out) {
  if (value.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (*end != '\0' || n < low || n > high) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

bool YesNo(const std::string& value, int32_t* out) {
  if (Abbrev(value.c_str(), "YES", 1)) *out = 1;
  else if (Abbrev(value.c_str(), "NO", 1)) *out = 0;
  else return false;
  return true;
}

// A world-wide name: 16 hexadecimal digits.
bool Wwn(const std::string& value, char* out, size_t size) {
  if (value.size() != 16) return false;
  for (char c : value)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return Take(value, out, size);
}


int Positionals(admCmdDesc* cmd, int minimum, int maximum) {
  if (cmd->positionalCount > maximum) {
    outTextf(cmd->outputStream, 2024, cmd->commandName);
    return RC_SYNTAX;
  }
  if (cmd->positionalCount < minimum) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  return 0;
}

const Keyword* Find(const Keyword* table, int count, const std::string& word) {
  for (int i = 0; i < count; ++i)
    if (Abbrev(word.c_str(), table[i].name, table[i].minimum)) return &table[i];
  return nullptr;
}

// The keywords of a DATAMOVER command into `a` (TYPE allowed at definition
// only): 0, or RC_SYNTAX after 2004, 2020 or 1736.
int ParseMover(admCmdDesc* cmd, bool define, NaMoverAttr* a) {
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    std::string word = Upper(cmd->tokens[i]);
    const char* raw = cmd->values[i];
    if (raw == nullptr) {
      outTextf(cmd->outputStream, 2004, word.c_str());
      return RC_SYNTAX;
    }
    const Keyword* k = Find(kMoverKeywords, static_cast<int>(sizeof kMoverKeywords / sizeof kMoverKeywords[0]), word);
    if (k == nullptr || (a->mask & k->mask) != 0 || (!define && k->mask == NA_DM_MASK_TYPE)) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
    const std::string value = raw, upper = Upper(raw);
    bool ok = true;
    switch (k->mask) {
      case NA_DM_MASK_TYPE:
        if (Abbrev(upper.c_str(), "NAS", 1)) a->type = NA_DM_NAS;
        else if (Abbrev(upper.c_str(), "SCSI", 1)) a->type = NA_DM_SCSI;
        else ok = false;
        break;
      case NA_DM_MASK_HLADDRESS: ok = Take(value, a->hlAddress, sizeof a->hlAddress); break;
      case NA_DM_MASK_LLADDRESS: ok = Number(value, 1, 65535, &a->llAddress); break;
      case NA_DM_MASK_USERID: ok = Take(value, a->userId, sizeof a->userId); break;
      case NA_DM_MASK_PASSWORD:
        ok = value.size() <= NA_DM_PASSWORD_MAX && Take(value, a->password, sizeof a->password);
        // The clear text in the command's buffer is not needed any more.
        pkWipe(cmd->values[i], std::strlen(cmd->values[i]));
        break;
      case NA_DM_MASK_WWN: ok = Wwn(upper, a->wwn, sizeof a->wwn); break;
      case NA_DM_MASK_SERIAL: ok = Take(upper, a->serial, sizeof a->serial); break;
      case NA_DM_MASK_COPYTHREADS: ok = Number(value, -1, 65535, &a->copyThreads); break;
      case NA_DM_MASK_DATAFORMAT:
        if (upper == "NETAPPDUMP") a->dataFormat = NA_DM_FORMAT_NAS_DUMP;
        else if (upper == "NATIVE_NBH") a->dataFormat = NA_DM_FORMAT_NONBLOCK;
        else if (upper == "DUMP") a->dataFormat = NA_DM_FORMAT_HMZ_DUMP;
        else ok = false;
        break;
      case NA_DM_MASK_ONLINE: ok = YesNo(upper, &a->online); break;
    }
    if (!ok) {
      outTextf(cmd->outputStream, k->mask == NA_DM_MASK_PASSWORD ? 1734 : 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
    a->mask |= k->mask;
  }
  return 0;
}

int ParseDisk(admCmdDesc* cmd, NaDiskAttr* a) {
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    std::string word = Upper(cmd->tokens[i]);
    if (cmd->values[i] == nullptr) {
      outTextf(cmd->outputStream, 2004, word.c_str());
      return RC_SYNTAX;
    }
    const Keyword* k = Find(kDiskKeywords, 3, word);
    if (k == nullptr || (a->mask & k->mask) != 0) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
    const std::string upper = Upper(cmd->values[i]);
    bool ok = true;
    switch (k->mask) {
      case NA_DISK_MASK_WWN: ok = Wwn(upper, a->wwn, sizeof a->wwn); break;
      case NA_DISK_MASK_SERIAL: ok = Take(upper, a->serial, sizeof a->serial); break;
      case NA_DISK_MASK_ONLINE: ok = YesNo(upper, &a->online); break;
    }
    if (!ok) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
    a->mask = static_cast<uint16_t>(a->mask | k->mask);
  }
  return 0;
}

// A refusal of the data-mover and disk operations as the command's return
// code after message 1728 or 1732 (1733 for an attribute of the other type).
int Failed(admCmdDesc* cmd, const char* first, const char* second, int rc, const char* badKeyword) {
  int code = RC_ERROR;
  switch (rc) {
    case NA_RC_LOCK: code = RC_NOLOCK; break;
    case NA_RC_NO_MEMORY: code = RC_NOMEMORY; break;
    case NA_RC_MOVER_EXISTS:
    case NA_RC_DISK_EXISTS: code = RC_EXISTS; break;
    case NA_RC_NO_MOVER:
    case NA_RC_BAD_DISK:
    case NA_RC_NO_NODE: code = RC_NOTFOUND; break;
    case NA_RC_HAS_PATHS:
    case NA_RC_MOVER_IN_USE:
    case NA_RC_DISK_IN_USE: code = RC_INUSE; break;
    case NA_RC_BAD_KEYWORD:
    case NA_RC_COPYTHREADS:
    case NA_RC_NOT_NAS:
    case NA_RC_PASSWORD_LENGTH: code = RC_SYNTAX; break;
    default: break;
  }
  if (rc == NA_RC_BAD_KEYWORD) {
    outTextf(cmd->outputStream, 1733, cmd->commandName, badKeyword, first);
  } else if (second == nullptr) {
    outTextf(cmd->outputStream, 1728, cmd->commandName, first, rc);
  } else {
    outTextf(cmd->outputStream, 1732, cmd->commandName, first, second, rc);
  }
  return code;
}

// The mover's name: 1 to 64 characters, upper-cased.
bool MoverName(admCmdDesc* cmd, char* name) {
  if (!Take(Upper(cmd->tokens[2]), name, 65)) {
    outTextf(cmd->outputStream, 1736, cmd->commandName, "DATAMOVER");
    return false;
  }
  return true;
}

// The node (upper-cased) and the disk (as given).
bool DiskNames(admCmdDesc* cmd, char* node, char* disk) {
  if (!Take(Upper(cmd->tokens[2]), node, 65) || !Take(cmd->tokens[3], disk, 65)) {
    outTextf(cmd->outputStream, 1736, cmd->commandName, "DISK");
    return false;
  }
  return true;
}

std::string DateText(const PackedDate& d) {
  if (d.year == DATE_NONE_YEAR || d.mon == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year + 1900, d.mon, d.day, d.hour, d.min,
                d.sec);
  return text;
}


// The last lines of a listed mover or disk.
void Trailer(OutputStream* out, int online, const char* updatedBy, const PackedDate& updated) {
  outPrintf(out, "                  On-Line: %s~", online != 0 ? "Yes" : "No");
  outPrintf(out, "Last Update by (administrator): %s~", updatedBy);
  outPrintf(out, "    Last Update Date/Time: %s~", DateText(updated).c_str());
}

// The end of a query's listing: its return code after 2032 or 2034.
int QueryEnd(admCmdDesc* cmd, int rc, int shown) {
  if (rc != NA_RC_QUERY_END) {
    outTextf(cmd->outputStream, 2032, cmd->commandName);
    return RC_ERROR;
  }
  if (shown == 0) {
    outTextf(cmd->outputStream, 2034, cmd->commandName);
    return RC_NOTFOUND;
  }
  return RC_OK;
}
int OpenFailed(admCmdDesc* cmd, int rc) {
  outTextf(cmd->outputStream, 2032, cmd->commandName);
  return rc == NA_RC_LOCK ? RC_NOLOCK : RC_ERROR;
}

// A pattern argument in the encoded form (empty: any).
std::string Pattern(const char* text, bool upper) {
  std::string p = upper ? Upper(text) : std::string(text != nullptr ? text : "");
  if (!p.empty()) EncodePattern(p.data(), static_cast<int>(p.size()));
  return p;
}

}  // namespace

std::string na::FormatText(int format) {
  if (format < 0 || format > 3) return "UNKNOWN";
  char text[OUT_MAX_MESSAGE + 1] = "";
  int n = outFmtMsgf(text, 23639 + format);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Data movers
// ---------------------------------------------------------------------------

int naCmdDefineDataMover(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 3, 3); rc != 0) return rc;
  NaMoverAttr a{};
  a.online = 1;
  a.copyThreads = -1;
  char name[65];
  if (!MoverName(cmd, name)) return RC_SYNTAX;
  int rc = ParseMover(cmd, true, &a);
  if (rc != 0) {
    pkWipe(a.password, sizeof a.password);
    return rc;
  }
  // A NAS mover names its address, user and password; a SCSI one its WWN
  // and serial number.
  const uint32_t nas = NA_DM_MASK_HLADDRESS | NA_DM_MASK_LLADDRESS | NA_DM_MASK_USERID | NA_DM_MASK_PASSWORD;
  const uint32_t scsi = NA_DM_MASK_WWN | NA_DM_MASK_SERIAL;
  bool complete = (a.mask & NA_DM_MASK_TYPE) != 0;
  if (complete && a.type == NA_DM_NAS) {
    complete = (a.mask & nas) == nas && (a.mask & (scsi | NA_DM_MASK_COPYTHREADS)) == 0;
    if ((a.mask & NA_DM_MASK_DATAFORMAT) == 0) a.dataFormat = NA_DM_FORMAT_NAS_DUMP;
    complete = complete && a.dataFormat != NA_DM_FORMAT_NONBLOCK;
  } else if (complete) {
    complete = (a.mask & scsi) == scsi && (a.mask & nas) == 0;
    if ((a.mask & NA_DM_MASK_DATAFORMAT) == 0) a.dataFormat = NA_DM_FORMAT_NONBLOCK;
    complete = complete && a.dataFormat == NA_DM_FORMAT_NONBLOCK;
  }
  if (!complete) {
    pkWipe(a.password, sizeof a.password);
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  rc = naDefineDataMover(cmd->transaction, cmd->adminName, name, &a);
  pkWipe(a.password, sizeof a.password);
  if (rc != 0) return Failed(cmd, name, nullptr, rc, a.badKeyword);
  outTextf(cmd->outputStream, 1724, name);
  cmd->refreshDevconfig = 1;
  return RC_OK;
}

int naCmdUpdateDataMover(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 3, 3); rc != 0) return rc;
  NaMoverAttr a{};
  char name[65];
  if (!MoverName(cmd, name)) return RC_SYNTAX;
  int rc = ParseMover(cmd, false, &a);
  if (rc == 0 && a.mask == 0) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    rc = RC_SYNTAX;
  }
  if (rc != 0) {
    pkWipe(a.password, sizeof a.password);
    return rc;
  }
  rc = naUpdateDataMover(cmd->transaction, cmd->adminName, name, &a);
  pkWipe(a.password, sizeof a.password);
  if (rc != 0) return Failed(cmd, name, nullptr, rc, a.badKeyword);
  outTextf(cmd->outputStream, 1725, name);
  cmd->refreshDevconfig = 1;
  return RC_OK;
}

int naCmdDeleteDataMover(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 3, 3); rc != 0) return rc;
  if (cmd->firstKeyword < cmd->tokenCount) {
    outTextf(cmd->outputStream, 2020, cmd->commandName, cmd->tokens[cmd->firstKeyword]);
    return RC_SYNTAX;
  }
  char name[65];
  if (!MoverName(cmd, name)) return RC_SYNTAX;
  int rc = naDeleteDataMover(cmd->transaction, name);
  if (rc != 0) return Failed(cmd, name, nullptr, rc, "");
  outTextf(cmd->outputStream, 1726, name);
  cmd->refreshDevconfig = 1;
  return RC_OK;
}

int naCmdQueryDataMover(admCmdDesc* cmd) {
  if (int rc = Positionals(cmd, 2, 3); rc != 0) return rc;
  NaMoverQuery q{};
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    std::string word = Upper(cmd->tokens[i]), value = Upper(cmd->values[i]);
    if (!Abbrev(word.c_str(), "TYPE", 4) || cmd->values[i] == nullptr || q.typeFilter != 0) {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
    if (Abbrev(value.c_str(), "NAS", 1)) q.typeFilter = NA_DM_NAS;
    else if (Abbrev(value.c_str(), "SCSI", 1)) q.typeFilter = NA_DM_SCSI;
    else {
      outTextf(cmd->outputStream, 2020, cmd->commandName, word.c_str());
      return RC_SYNTAX;
    }
  }
  const std::string pattern = Pattern(cmd->positionalCount > 2 ? cmd->tokens[2] : nullptr, true);
  q.namePattern = pattern.c_str();
  int rc = naOpenQueryMover(cmd->transaction, &q);
  if (rc != 0) return OpenFailed(cmd, rc);
  OutputStream* out = cmd->outputStream;
  int shown = 0;
  while ((rc = naGetNextMover(&q)) == 0) {
    ++shown;
    const char* type = q.type == NA_DM_NAS ? "NAS" : q.type == NA_DM_SCSI ? "SCSI" : "UNKNOWN";
    outPrintf(out, "~          Data Mover Name: %s~", q.name);
    outPrintf(out, "          Data Mover Type: %s~", type);
    if (q.type == NA_DM_SCSI) {
      outPrintf(out, "                      WWN: %s~", q.wwn);
      outPrintf(out, "            Serial Number: %s~", q.serial);
      outPrintf(out, "             Copy Threads: %d~", static_cast<int>(q.copyThreads));
    } else {
      outPrintf(out, "      High Level Address: %s~", q.hlAddress);
      outPrintf(out, "       Low Level Address: %s~", q.llAddress);
      outPrintf(out, "                  User Id: %s~", q.userId);
    }
    outPrintf(out, "              Data Format: %s~", na::FormatText(q.dataFormat).c_str());
    Trailer(out, q.online, q.updatedBy, q.updated);
  }
  naCloseQueryMover(&q);
  return QueryEnd(cmd, rc, shown);
}

// ---------------------------------------------------------------------------
// Disks
// ---------------------------------------------------------------------------

int naCmdDefineDisk(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 4, 4); rc != 0) return rc;
  char node[65], disk[65];
  if (!DiskNames(cmd, node, disk)) return RC_SYNTAX;
  NaDiskAttr a{};
  a.online = 1;
  if (int rc = ParseDisk(cmd, &a); rc != 0) return rc;
  if ((a.mask & NA_DISK_MASK_SERIAL) == 0) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  int rc = naDefineDisk(cmd->transaction, cmd->adminName, disk, node, &a);
  if (rc != 0) return Failed(cmd, node, disk, rc, "");
  outTextf(cmd->outputStream, 1729, node, disk);
  return RC_OK;
}

int naCmdUpdateDisk(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 4, 4); rc != 0) return rc;
  char node[65], disk[65];
  if (!DiskNames(cmd, node, disk)) return RC_SYNTAX;
  NaDiskAttr a{};
  if (int rc = ParseDisk(cmd, &a); rc != 0) return rc;
  if (a.mask == 0) {
    outTextf(cmd->outputStream, 2022, cmd->commandName);
    return RC_SYNTAX;
  }
  int rc = naUpdateDisk(cmd->transaction, cmd->adminName, disk, node, &a);
  if (rc != 0) return Failed(cmd, node, disk, rc, "");
  outTextf(cmd->outputStream, 1730, node, disk);
  return RC_OK;
}

int naCmdDeleteDisk(admCmdDesc* cmd) {
  if (int rc = naCmdAuthorized(cmd); rc != 0) return rc;
  if (int rc = Positionals(cmd, 4, 4); rc != 0) return rc;
  if (cmd->firstKeyword < cmd->tokenCount) {
    outTextf(cmd->outputStream, 2020, cmd->commandName, cmd->tokens[cmd->firstKeyword]);
    return RC_SYNTAX;
  }
  char node[65], disk[65];
  if (!DiskNames(cmd, node, disk)) return RC_SYNTAX;
  int rc = naDeleteDisk(cmd->transaction, disk, node);
  if (rc != 0) return Failed(cmd, node, disk, rc, "");
  outTextf(cmd->outputStream, 1731, node, disk);
  return RC_OK;
}

int naCmdQueryDisk(admCmdDesc* cmd) {
  if (int rc = Positionals(cmd, 2, 4); rc != 0) return rc;
  if (cmd->firstKeyword < cmd->tokenCount) {
    outTextf(cmd->outputStream, 2020, cmd->commandName, cmd->tokens[cmd->firstKeyword]);
    return RC_SYNTAX;
  }
  const std::string node = Pattern(cmd->positionalCount > 2 ? cmd->tokens[2] : nullptr, true);
  const std::string disk = Pattern(cmd->positionalCount > 3 ? cmd->tokens[3] : nullptr, false);
  NaDiskQuery q{};
  q.nodePattern = node.c_str();
  q.diskPattern = disk.c_str();
  int rc = naOpenQueryDisk(cmd->transaction, &q);
  if (rc != 0) return OpenFailed(cmd, rc);
  OutputStream* out = cmd->outputStream;
  int shown = 0;
  while ((rc = naGetNextDisk(&q)) == 0) {
    ++shown;
    outPrintf(out, "~                Node Name: %s~", q.nodeName);
    outPrintf(out, "                Disk Name: %s~", q.diskName);
    outPrintf(out, "                      WWN: %s~", q.wwn);
    outPrintf(out, "            Serial Number: %s~", q.serial);
    Trailer(out, q.online, q.updatedBy, q.updated);
  }
  naCloseQueryDisk(&q);
  return QueryEnd(cmd, rc, shown);
}
