// DEFINE, UPDATE, DELETE and RENAME STGPOOL and the MAXSIZE parser. The
// handlers parse the keywords into the pool attributes, check authority and
// hand the work to the storage services, which apply the defaults and the
// rules of pool kind, device class and data format; every outcome becomes a
// numbered message and a command return code. See stgadmin/README.md.
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "san/spi.h"
#include "server/cc.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

int IsValidMaxSize(const char* text, HiLo64* size) {
  if (text == nullptr || text[0] == '\0' || size == nullptr) return 0;
  if (Abbrev(text, "NOLIMIT", 3)) {
    *size = HiLo64{0, 0};
    return 1;
  }
  std::string digits = text;
  int shift = 0;
  switch (digits.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: break;
  }
  if (shift != 0) digits.pop_back();
  if (digits.empty() || digits.size() > 19) return 0;
  // The largest size is 999999 terabytes; numbers are compared before they
  // are scaled, so nothing overflows 64 bits.
  constexpr uint64_t kLimit = 999999ull << 40;
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit
  }
  if (number == 0 || number > (kLimit >> shift)) return 0;
  uint64_t bytes = number << shift;
  *size = HiLo64{static_cast<uint32_t>(bytes & 0xffffffffu), static_cast<uint32_t>(bytes >> 32)};
  return 1;
}

namespace {

constexpr int kCodeNotUsed = 18;
constexpr int kMaxCopyPools = 10;
constexpr int kNasPlugin = 1;

// The keyword of an attribute bit, "?" for a bit that names none.
const char* AttributeName(uint32_t bit) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {SS_PA_NEXTSTGPOOL, "NEXTSTGPOOL"}, {SS_PA_HIGHMIG, "HIGHMIG"},       {SS_PA_LOWMIG, "LOWMIG"},
      {SS_PA_ACCESS, "ACCESS"},           {SS_PA_MAXSIZE, "MAXSIZE"},       {SS_PA_DESCRIPTION, "DESCRIPTION"},
      {SS_PA_CACHE, "CACHE"},             {SS_PA_COLLOCATE, "COLLOCATE"},   {SS_PA_RECLAIM, "RECLAIM"},
      {SS_PA_MAXSCRATCH, "MAXSCRATCH"},   {SS_PA_MIGPROCESS, "MIGPROCESS"}, {SS_PA_REUSEDELAY, "REUSEDELAY"},
      {SS_PA_OVFLOCATION, "OVFLOCATION"}, {SS_PA_RECLAIMSTGPOOL, "RECLAIMSTGPOOL"},
      {SS_PA_MIGDELAY, "MIGDELAY"},       {SS_PA_MIGCONTINUE, "MIGCONTINUE"}, {SS_PA_DATAFORMAT, "DATAFORMAT"},
      {SS_PA_COPYSTGPOOLS, "COPYSTGPOOLS"}, {SS_PA_COPYCONTINUE, "COPYCONTINUE"}, {SS_PA_CRCDATA, "CRCDATA"},
      {SS_PA_VERIFYDATA, "VERIFYDATA"},
  };
  for (const auto& n : kNames)
    if (n.bit == bit) return n.name;
  return "?";
}

// The parsed keywords: the attributes and the texts and list they point at.
struct Parsed {
  PoolAttribs attributes{};
  int poolType = 0;
  std::string nextPool, reclaimPool, description, ovfLocation;
  slist copyPools = nullptr;
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    if (copyPools != nullptr) PK_FREE(copyPools);
  }
};

bool YesNo(const char* value, int32_t* out) {
  if (Is(value, "YES", 1)) *out = 1;
  else if (Is(value, "NO", 1)) *out = 0;
  else return false;
  return true;
}

bool Ranged(const char* value, int32_t low, int32_t high, int32_t* out) {
  return Digits(value, out) && *out >= low && *out <= high;
}

// A pool-name value: empty clears on UPDATE and gives `emptyMessage` on
// DEFINE. RC_OK or the refusal's code.
int PoolNameValue(admCmdDesc* command, bool update, char* value, int emptyMessage, std::string* out) {
  Upper(value);
  if (value[0] == '\0') {
    if (!update) {
      Say(command, emptyMessage);
      return RC_SYNTAX;
    }
    out->clear();
    return RC_OK;
  }
  if (!ValidName(value)) {
    Say(command, 2340, value);
    return RC_SYNTAX;
  }
  *out = value;
  return RC_OK;
}

int CopyPoolList(admCmdDesc* command, bool update, const char* keyword, char* value, Parsed* p) {
  if (p->copyPools != nullptr) {
    PK_FREE(p->copyPools);
    p->copyPools = nullptr;
  }
  if (value[0] == '\0') {
    if (update) return RC_OK;
    return BadParameter(command, keyword);
  }
  std::string text = value;
  std::string item(text.size() + 1, '\0');
  char* cursor = text.data();
  int count = 0;
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    char* name = Upper(item.data());
    if (!ValidName(name)) {
      Say(command, 2340, name);
      return RC_SYNTAX;
    }
    if (++count > kMaxCopyPools) {
      Say(command, 4730);
      return RC_NOMEMORY;
    }
    slist grown = AddString(name, p->copyPools);
    if (grown == nullptr) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    p->copyPools = grown;
  }
  if (count == 0) return BadParameter(command, keyword);
  return RC_OK;
}

// The keywords of DEFINE (update false) or UPDATE STGPOOL, tried in the
// order of the keyword table: RC_OK or the refusal's code.
int ParseKeywords(admCmdDesc* command, bool update, Parsed* p) {
  PoolAttribs& a = p->attributes;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    const std::string raw = value;  // texts keep their case
    Upper(value);
    uint32_t bit = 0;
    bool bad = false;
    if (!update && Is(keyword, "POOLTYPE", 2)) {
      if (Is(value, "PRIMARY", 2)) p->poolType = 0;
      else if (Is(value, "COPY", 2)) p->poolType = 1;
      else bad = true;
    } else if (Is(keyword, "NEXTSTGPOOL", 4) || Is(keyword, "NEXTPOOL", 4)) {
      if (int rc = PoolNameValue(command, update, value, 2341, &p->nextPool); rc != RC_OK) return rc;
      bit = SS_PA_NEXTSTGPOOL;
    } else if (Is(keyword, "RECLAIMSTGPOOL", 8) || Is(keyword, "RECLAIMPOOL", 8)) {
      if (int rc = PoolNameValue(command, update, value, 2364, &p->reclaimPool); rc != RC_OK) return rc;
      bit = SS_PA_RECLAIMSTGPOOL;
    } else if (Is(keyword, "HIGHMIG", 2)) {
      bad = !Ranged(value, 0, 100, &a.highMig), bit = SS_PA_HIGHMIG;
    } else if (Is(keyword, "LOWMIG", 2)) {
      bad = !Ranged(value, 0, 99, &a.lowMig), bit = SS_PA_LOWMIG;
    } else if (Is(keyword, "MIGPROCESS", 5)) {
      bad = !Ranged(value, 1, 999, &a.migProcess), bit = SS_PA_MIGPROCESS;
    } else if (Is(keyword, "ACCESS", 3)) {
      bit = SS_PA_ACCESS;
      if (Is(value, "READWRITE", 5)) a.access = 0;
      else if (Is(value, "READONLY", 5)) a.access = 1;
      else if (Is(value, "UNAVAILABLE", 4)) a.access = 2;
      else bad = true;
    } else if (Is(keyword, "DESCRIPTION", 4)) {
      if (raw.size() > 255) {
        outTextf(command->outputStream, 2342, command->commandName, 255);
        return RC_SYNTAX;
      }
      p->description = raw;
      bit = SS_PA_DESCRIPTION;
    } else if (Is(keyword, "MAXSIZE", 5)) {
      bad = IsValidMaxSize(value, &a.maxSize) == 0, bit = SS_PA_MAXSIZE;
    } else if (Is(keyword, "CACHE", 3)) {
      bad = !YesNo(value, &a.cache), bit = SS_PA_CACHE;
    } else if (Is(keyword, "COLLOCATE", 3)) {
      bit = SS_PA_COLLOCATE;
      if (Is(value, "FILESPACE", 2)) a.collocate = 2;
      else bad = !YesNo(value, &a.collocate);
    } else if (Is(keyword, "COPYSTGPOOLS", 7)) {
      if (int rc = CopyPoolList(command, update, keyword, value, p); rc != RC_OK) return rc;
      bit = SS_PA_COPYSTGPOOLS;
    } else if (Is(keyword, "COPYCONTINUE", 5)) {
      bad = !YesNo(value, &a.copyContinue), bit = SS_PA_COPYCONTINUE;
    } else if (Is(keyword, "RECLAIM", 3)) {
      bad = !Ranged(value, 1, 100, &a.reclaim), bit = SS_PA_RECLAIM;
    } else if (Is(keyword, "MAXSCRATCH", 6)) {
      bad = !Ranged(value, 0, 100000000, &a.maxScratch), bit = SS_PA_MAXSCRATCH;
    } else if (Is(keyword, "REUSEDELAY", 3)) {
      bad = !Ranged(value, 0, 9999, &a.reuseDelay), bit = SS_PA_REUSEDELAY;
    } else if (Is(keyword, "OVFLOCATION", 5)) {
      if (raw.size() > 255) {
        outTextf(command->outputStream, 2173, command->commandName, 255);
        return RC_SYNTAX;
      }
      p->ovfLocation = raw;
      bit = SS_PA_OVFLOCATION;
    } else if (Is(keyword, "MIGDELAY", 4)) {
      bad = !Ranged(value, 0, 9999, &a.migDelay), bit = SS_PA_MIGDELAY;
    } else if (Is(keyword, "MIGCONTINUE", 4)) {
      bad = !YesNo(value, &a.migContinue), bit = SS_PA_MIGCONTINUE;
    } else if (!update && Is(keyword, "DATAFORMAT", 5)) {
      bit = SS_PA_DATAFORMAT;
      if (Is(value, "NONBLOCK", 3)) a.dataFormat = 2;
      else if (Is(value, "NATIVE", 3)) a.dataFormat = 0;
      else if (Is(value, "NETAPPDUMP", 7)) {
        if (spiIsAvailable(kNasPlugin) == 0) {
          char plugin[SPI_PLUGIN_NAME_SIZE];
          Say(command, 1764, spiGetPluginName(kNasPlugin, plugin));
          return RC_NOTFOUND;
        }
        a.dataFormat = 1;
      } else {
        bad = true;
      }
    } else if (Is(keyword, "CRCDATA", 4)) {
      bad = !YesNo(value, &a.crcData), bit = SS_PA_CRCDATA;
    } else if (Is(keyword, "VERIFYDATA", 4)) {
      bit = SS_PA_VERIFYDATA;
      if (Is(value, "YES", 1)) a.verifyData = 1;
      else if (Is(value, "NEVER", 5)) a.verifyData = 0;
      else bad = true;
    } else {
      return BadParameter(command, keyword);
    }
    if (bad) return BadParameter(command, value);
    a.givenMask |= bit;
  }
  a.nextPool = p->nextPool.c_str();
  a.reclaimPool = p->reclaimPool.c_str();
  a.description = p->description.c_str();
  a.ovfLocation = p->ovfLocation.c_str();
  a.copyPools = p->copyPools;
  return RC_OK;
}

// The results of ssDefinePool and ssUpdatePool (`update` for the latter;
// `className` the class the command named or the pool's class).
int PoolResult(admCmdDesc* command, bool update, int rc, const char* pool, const char* className,
               const Parsed& p) {
  const PoolAttribs& a = p.attributes;
  const char* attribute = AttributeName(a.errorDetail);
  switch (rc) {
    case 0:
      if (update) outTextf(command->outputStream, 2202, pool);
      else outTextf(command->outputStream, 2200, pool, className);
      return RC_OK;
    case SS_NOT_FOUND: if (update) break; Say(command, 2351, className); return RC_NOTFOUND;
    case SS_BAD_FOR_STRATEGY: Say(command, 2344, attribute, className); return RC_SYNTAX;
    case SS_COPY_OF_DISK: if (update) break; Say(command, 2357); return RC_SYNTAX;
    case SS_POOL_EXISTS: if (update) break; Say(command, 2381, pool); return RC_EXISTS;
    case SS_POOL_NOT_FOUND: Say(command, 2380, pool); return RC_NOTFOUND;
    case SS_NO_NEXT_POOL: Say(command, 2380, p.nextPool.c_str()); return RC_NOTFOUND;
    case SS_NEXT_CYCLE: Say(command, 2384, p.nextPool.c_str()); return kCodeNotUsed;
    case SS_HIGH_BELOW_LOW: Say(command, 2386); return kCodeNotUsed;
    case SS_BAD_FOR_COPY: Say(command, 2390, attribute); return RC_SYNTAX;
    case SS_NEXT_IS_COPY: Say(command, 2387, p.nextPool.c_str()); return RC_SYNTAX;
    case SS_NO_RECLAIM_POOL: Say(command, 2380, p.reclaimPool.c_str()); return RC_NOTFOUND;
    case SS_RECLAIM_IS_COPY: Say(command, 2387, p.reclaimPool.c_str()); return RC_SYNTAX;
    case SS_RECLAIM_NOT_SEQ: Say(command, 2399, p.reclaimPool.c_str()); return RC_SYNTAX;
    case SS_NO_MAXSCRATCH: Say(command, 2022); return RC_SYNTAX;
    case SS_NEXT_NOT_SEQ: Say(command, 2399, p.nextPool.c_str()); return RC_SYNTAX;
    case SS_RECLAIM_IS_SELF: Say(command, 2384, p.reclaimPool.c_str()); return kCodeNotUsed;
    case SS_BAD_FOR_FORMAT:
      if (!update && a.errorDetail == SS_PA_FORMAT_CLASS) Say(command, 2540, className);
      else Say(command, 2536, attribute);
      return RC_SYNTAX;
    case SS_NEXT_NAS_FORMAT: Say(command, 2539, p.nextPool.c_str()); return RC_SYNTAX;
    case SS_COPY_LIST_UNKNOWN: Say(command, 4731, a.errorName); return RC_NOTFOUND;
    case SS_COPY_LIST_PRIMARY: Say(command, 4732, a.errorName); return RC_NOTFOUND;
    case SS_COPY_LIST_SELF: Say(command, 4733); return RC_NOTFOUND;
    case SS_RECLAIM_NAS_FORMAT: Say(command, 2539, p.reclaimPool.c_str()); return RC_SYNTAX;
    case SS_COPYCONTINUE_ALONE: Say(command, 2020, "COPYCONTINUE"); return RC_SYNTAX;
    case SS_LOCK_REFUSED:
    case SS_MEMORY:
    case SS_LOG_FULL:
    case SS_DB_FULL: return CommonResult(command, rc);
    default: break;
  }
  return CommonResult(command, -1);
}

// A pool name of a positional token, upper-cased and checked.
int PoolName(admCmdDesc* command, int token, std::string* name) {
  *name = Upper(std::string(command->tokens[token]));
  if (ValidName(name->c_str())) return RC_OK;
  Say(command, 2340, name->c_str());
  return RC_SYNTAX;
}

int SystemAuthority(admCmdDesc* command) { return Authority(command, admAuthSystem(command)); }

int PrepareQuery(admCmdDesc* command) {
  if (ccPrepareQuery(command->transaction) == 0) return RC_OK;
  Say(command, 2033);
  return RC_NOLOCK;
}

}  // namespace

int AdmDefineStgPool(admCmdDesc* command) {
  int rc = SystemAuthority(command);
  if (rc != RC_OK) return rc;
  if (int rc = Positionals(command, 4, 4); rc != RC_OK) return rc;
  std::string pool;
  if ((rc = PoolName(command, 2, &pool)) != RC_OK) return rc;
  std::string className = Upper(std::string(command->tokens[3]));
  if (!ValidName(className.c_str())) {
    Say(command, 2343, className.c_str());
    return RC_SYNTAX;
  }
  Parsed parsed;
  if ((rc = ParseKeywords(command, false, &parsed)) != RC_OK) return rc;
  rc = ssDefinePool(command->transaction, command->adminName, pool.c_str(), className.c_str(), parsed.poolType,
                    &parsed.attributes);
  return PoolResult(command, false, rc, pool.c_str(), className.c_str(), parsed);
}

int AdmUpdateStgPool(admCmdDesc* command) {
  std::string pool;
  int rc = PoolOperand(command, 3, &pool);
  if (rc != RC_OK) return rc;
  Parsed parsed;
  if ((rc = ParseKeywords(command, true, &parsed)) != RC_OK) return rc;
  if (command->tokenCount <= command->firstKeyword) {
    Say(command, 2031);
    return RC_SYNTAX;
  }
  int32_t poolType = 0;
  char className[32] = {};
  rc = ssUpdatePool(command->transaction, command->adminName, pool.c_str(), &parsed.attributes, &poolType,
                    className);
  return PoolResult(command, true, rc, pool.c_str(), className, parsed);
}

int AdmDeleteStgPool(admCmdDesc* command) {
  int rc = SystemAuthority(command);
  if (rc != RC_OK) return rc;
  if ((rc = PrepareQuery(command)) != RC_OK) return rc;
  if (command->positionalCount < 3) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->tokenCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::string pool;
  if ((rc = PoolName(command, 2, &pool)) != RC_OK) return rc;
  rc = ssDeletePool(command->transaction, pool.c_str());
  switch (rc) {
    case 0: break;
    case SS_POOL_NOT_FOUND: Say(command, 2380, pool.c_str()); return RC_NOTFOUND;
    case SS_PRIMARY_REFERENCED: Say(command, 2385, pool.c_str()); return RC_ISREFERENCED;
    case SS_COPY_REFERENCED: Say(command, 4738, pool.c_str()); return RC_ISREFERENCED;
    case SS_POOL_HAS_VOLS: Say(command, 2382, pool.c_str()); return RC_ISREFERENCED;
    case SS_POOL_IN_USE: Say(command, 2383, pool.c_str()); return RC_ISREFERENCED;
    default: return CommonResult(command, rc);
  }
  // The authority rows go in the same transaction, and the bitfile layer
  // drops the pool only when that transaction commits: a failed or rolled
  // back deletion leaves the pool whole.
  rc = AdmDelStgPoolAuth(command->transaction, pool.c_str());
  if (rc == 11) return CommonResult(command, SS_LOG_FULL);
  if (rc == 12) return CommonResult(command, SS_DB_FULL);
  if (rc != 0 || admDropPoolAtCommit(command->transaction, pool.c_str()) != 0) return CommonResult(command, -1);
  outTextf(command->outputStream, 2201, pool.c_str());
  return RC_OK;
}

int AdmRenameStgPool(admCmdDesc* command) {
  int rc = SystemAuthority(command);
  if (rc != RC_OK) return rc;
  if ((rc = PrepareQuery(command)) != RC_OK) return rc;
  if (command->positionalCount < 4) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->tokenCount > 4) {
    Say(command, 2023, command->tokens[4]);
    return RC_SYNTAX;
  }
  std::string oldName, newName;
  if ((rc = PoolName(command, 2, &oldName)) != RC_OK) return rc;
  if ((rc = PoolName(command, 3, &newName)) != RC_OK) return rc;
  rc = ssRenamePool(command->transaction, command->adminName, oldName.c_str(), newName.c_str());
  switch (rc) {
    case 0: break;
    case SS_POOL_EXISTS: Say(command, 2381, newName.c_str()); return RC_EXISTS;
    case SS_POOL_NOT_FOUND: Say(command, 2380, oldName.c_str()); return RC_NOTFOUND;
    default: return CommonResult(command, rc);
  }
  rc = AdmRenameStgPoolAuth(command->transaction, oldName.c_str(), newName.c_str());
  if (rc == 11) return CommonResult(command, SS_LOG_FULL);
  if (rc == 12) return CommonResult(command, SS_DB_FULL);
  if (rc != 0) return CommonResult(command, -1);
  outTextf(command->outputStream, 2213, oldName.c_str(), newName.c_str());
  return RC_OK;
}
