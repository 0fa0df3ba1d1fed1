// Fuzz target of the policy load's definition verbs on the agent side: each
// input is a stream of verbs fed through the four cache readers into one
// entry being filled, as the database-server client hands them on. The
// input is cut into pieces: one byte choosing the verb (modulo 4:
// DomainDef, PolicySetDefEx, MgmtClassDefEx, CopyGroupDefEx), two bytes of
// body length, then the body, behind which the extended header is stamped
// with the piece's exact length. Each verb is copied into a heap block of
// exactly its size, so a read past it is an address-sanitizer report. A
// fill that succeeds is read back through the accessors and the serving
// side's records, then closed (the cache keeps nothing: limit 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "server/defverbs.h"
#include "verb/vb.h"

namespace {

const uint32_t kCodes[] = {VERB_DomainDef, VERB_PolicySetDefEx, VERB_MgmtClassDefEx, VERB_CopyGroupDefEx};

struct Stream {
  std::vector<unsigned char*> verbs;
};

int Feed(tmTxnDesc*, PolicyDomain* entry, int32_t, void* context) {
  for (unsigned char* v : static_cast<Stream*>(context)->verbs) {
    uint32_t code = SmGetVerbCode(v);
    int rc = code == VERB_DomainDef        ? SmDoDomainDef(nullptr, v, entry)
             : code == VERB_PolicySetDefEx ? SmDoPolicySetDefEx(nullptr, v, entry)
             : code == VERB_MgmtClassDefEx ? SmDoMgmtClassDefEx(nullptr, v, entry)
                                           : SmDoCopyGroupDefEx(nullptr, v, entry);
    if (rc != 0) return rc;
  }
  return 0;
}

void ReadBack(uint32_t h) {
  char text[PM_NAME_SIZE];
  int16_t a = 0, b = 0;
  int32_t id = 0;
  for (int32_t mc : {1, 2, 15, 20}) {
    pmGetCacheMcName(h, mc, text);
    pmGetSpaceMgDest(h, mc, text);
    for (int16_t type : {PM_COPY_BACKUP, PM_COPY_ARCHIVE}) {
      pmGetCgIdByDomainId(h, mc, type, &id);
      pmGetDestination(h, mc, 1, type, text);
      pmGetCacheCgName(h, mc, 1, type, text);
    }
    pmGetBackupVersions(h, mc, 1, &a, &b);
    pmGetBackupRetention(h, mc, 1, &a, &b);
    pmGetArchiveRetention(h, mc, 1, &a);
  }
  MgmtClassDefEx* classes = nullptr;
  int count = 0;
  if (pmGetCacheMgmtClass(&classes, h, &count) == 0) {
    for (MgmtClassDefEx* mc = classes; mc != nullptr; mc = mc->next) {
      CopyGroupDefEx* groups = nullptr;
      pmGetCachedCopyGroups(mc, h, &groups);
      pmFreeCopyGroupList(groups);
    }
  }
  pmFreeMgmtClassList(classes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartKernelUnchecked();
  return pm::CreateAnchor(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stream stream;
  size_t at = 0;
  while (at + 3 <= size && stream.verbs.size() < 64) {
    unsigned char* v = FuzzCutVerb(data, size, &at, kCodes, 4);
    stream.verbs.push_back(v);
  }
  uint32_t h = 0;
  if (pm::PmOpenByName(nullptr, "D1", 1, &h, Feed, &stream) == 0) {
    ReadBack(h);
    pmCloseDomain(h);
  }
  for (unsigned char* v : stream.verbs) std::free(v);
  return 0;
}
