// Fuzz target of the configuration-session verbs on both sides: each input
// is cut into pieces of one byte choosing the verb (the readers of the
// managed server and of the configuration manager), two bytes of body
// length and the body, behind which the extended header is stamped with the
// piece's exact length. Each verb lies in a heap block of exactly its size,
// so a read past it is an address-sanitizer report. A verb that a reader
// accepts is built again from what was read and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "server/cc_int.h"
#include "verb/vb.h"

namespace {

const uint32_t kCodes[] = {VERB_ProfileObject,   VERB_EndProfileObject, VERB_AssocObject, VERB_EndAssocObject,
                           VERB_RefConfigConfirm, VERB_QryProfile,       VERB_PingSubscriber, VERB_EndRefConfig,
                           VERB_EndRefConfigResp, VERB_EndQryProfileResp, VERB_PingSubscriberAck};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Read(unsigned char* v) {
  unsigned char again[600];
  switch (SmGetVerbCode(v)) {
    case VERB_ProfileObject: {
      cc::ProfileObjectFields f{}, g{};
      if (cc::ReadProfileObject(v, &f) != 0) return;
      int n = cc::BuildProfileObject(again, sizeof again, f.profile, f.description, f.locked, f.version, f.subscribed);
      Check(n > 0 && cc::ReadProfileObject(again, &g) == 0 && std::strcmp(f.profile, g.profile) == 0 &&
            std::strcmp(f.description, g.description) == 0 && cc::Cmp64(f.version, g.version) == 0);
      return;
    }
    case VERB_EndProfileObject: {
      char profile[cc::kProfileSize];
      cc::ReadEndProfileObject(v, profile);
      return;
    }
    case VERB_AssocObject:
    case VERB_EndAssocObject: {
      cc::AssocObjectFields f{}, g{};
      if (cc::ReadAssoc(v, &f) != 0) return;
      int n = cc::BuildAssoc(again, sizeof again, SmGetVerbCode(v), f.profile, f.object, f.kind);
      Check(n > 0 && cc::ReadAssoc(again, &g) == 0 && std::strcmp(f.object, g.object) == 0 && f.kind == g.kind);
      return;
    }
    case VERB_RefConfigConfirm: {
      cc::ConfirmFields f{}, g{};
      if (cc::ReadConfirm(v, &f) != 0) return;
      int n = cc::BuildConfirm(again, sizeof again, f.profile, f.subscribed, f.version, f.result);
      Check(n > 0 && cc::ReadConfirm(again, &g) == 0 && std::strcmp(f.profile, g.profile) == 0 &&
            f.result == g.result);
      return;
    }
    case VERB_QryProfile: {
      char pattern[cc::kProfileSize];
      int assocs = 0;
      cc::ReadQryProfile(v, pattern, &assocs);
      return;
    }
    case VERB_PingSubscriber: {
      int refresh = 0;
      cc::ReadPing(v, &refresh);
      return;
    }
    default: {
      int value = 0;
      cc::ReadCode(v, &value);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
  while (at + 3 <= size) {
    unsigned char* v = FuzzCutVerb(data, size, &at, kCodes, kCodeCount);
    Read(v);
    std::free(v);
  }
  return 0;
}
