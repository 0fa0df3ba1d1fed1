// The self-describing object headers (BackInsNorm, BackInsNormEnhanced,
// ArchInsNorm, MigrInsNorm): their layouts, the check of a stored header, the
// store-time builder of the backup inserts, the builders from the inventory
// and the rewriters and converters of a restore. node/node_int.h declares
// the pieces; see node/README.md ("Object headers").
#include <cstring>
#include <iterator>

#include "inventory/im.h"
#include "inventory/im_restsel.h"
#include "inventory/im_spacemg.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "policy/pm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

namespace {

// One variable field of a header: `position` is the byte in the fixed part where its pair starts
// (two bytes offset, two bytes length), `maximum` the longest text the check lets through.
struct PairLimit {
  uint16_t position;
  uint16_t maximum;
};

// Both backup forms share these pairs at the same positions, so one table serves the two codes.
// The extra pair of the enhanced form, NP_FIELD74, is left out here and NhCheckStoredHeader tests
// it separately; adding it to the table would make plain headers be read at a place that is no
// pair of theirs.
constexpr PairLimit kBackupPairs[] = {{NP_NODE, 64}, {NP_PLATFORM, 16}, {NP_DOMAIN, 30}, {NP_FS, 1024},
                                      {NP_HL, 1024}, {NP_LL, 512},      {NP_CG, 30},     {NP_MC, 30},
                                      {NP_OWNER, 64}, {NP_OBJINFO, 512}};
// The step between positions is mostly four, the size of a pair, but 17 is followed by 22, so the
// positions can't be computed from an index.
constexpr PairLimit kArchivePairs[] = {{5, 64},  {9, 16},  {13, 30}, {17, 1024}, {22, 1024}, {26, 512},
                                       {30, 30}, {34, 30}, {38, 64}, {42, 255},  {46, 512}};
// This layout has no high-level, low-level, copy group or owner pair; it carries an external id
// and an alias instead. That is why NhRewrite keeps a separate list of replaceable fields for it.
constexpr PairLimit kMigrPairs[] = {{NM_NODE, 64}, {NM_PLATFORM, 16}, {NM_DOMAIN, 30}, {NM_FS, 1024},
                                    {NM_EXTID, 64}, {NM_MC, 30},      {NM_OBJINFO, 512}, {NM_ALIAS, 1024}};

// The length of the fixed part is also the start of the variable area, from which the offsets of
// the pairs count. The answer 0 marks an unknown code, and NhCheckStoredHeader relies on it to
// refuse one.
uint32_t FixedPart(int code) {
  switch (code) {
    case NH_BACKINSNORM: return NH_FIXED_143;
    case NH_BACKINSNORM_ENH: return NH_FIXED_197;
    case NH_ARCHINSNORM: return NH_FIXED_146;
    case NH_MIGRINSNORM: return NH_FIXED_147;
    default: return 0;
  }
}
uint32_t MaxLength(int code) {
  switch (code) {
    case NH_BACKINSNORM: return NH_MAX_143;
    case NH_BACKINSNORM_ENH: return NH_MAX_197;
    case NH_ARCHINSNORM: return NH_MAX_146;
    case NH_MIGRINSNORM: return NH_MAX_147;
    default: return 0;
  }
}

// The offset counts from the start of the variable area, which is `area` bytes long. With an area
// of 100, offset 90 and length 10 pass (90 + 10 = 100), while length 11 fails. An empty field
// passes with whatever offset it holds, since FieldOf doesn't use the offset then. Both values
// come from two bytes, so their sum can't overflow 32 bits.
bool PairOk(const unsigned char* h, uint32_t area, uint16_t position, uint32_t maximum) {
  uint32_t offset = GetTwo(h + position), length = GetTwo(h + position + 2);
  if (length > maximum || length > area) return false;
  return length == 0 || offset + length <= area;
}

// A field of a checked header.
NhText FieldOf(const unsigned char* h, uint16_t position) {
  // The fixed length comes from the header's own code, so the same position works for both backup
  // forms although their variable areas start at different places. The result points into the
  // header and lives no longer than it does.
  uint32_t fixed = FixedPart(h[2]);
  uint32_t length = GetTwo(h + position + 2);
  // An empty field still gets a non-null pointer, and its offset is ignored because the check
  // doesn't vouch for it.
  if (length == 0) return {h + fixed, 0};
  return {h + fixed + GetTwo(h + position), length};
}

bool Same(NhText a, NhText b) {
  // The length is compared first, so memcmp reads no further than both texts reach, and two empty
  // texts are equal whatever their pointers are.
  return a.length == b.length && (a.length == 0 || std::memcmp(a.bytes, b.bytes, a.length) == 0);
}

// Appends a field at the end of the variable area that `used` bytes fill.
void Lay(unsigned char* out, uint32_t fixed, uint16_t position, NhText text, uint32_t* used) {
  // The offset is the fill level before the copy. Laying a node of 5 bytes and then a platform of
  // 3 gives the pairs 0/5 and 5/3, and the next field starts at 8. Offsets are stored in two
  // bytes, so the caller has to bound the whole length before laying.
  SetTwo(out + position, *used);
  SetTwo(out + position + 2, text.length);
  if (text.length > 0) std::memcpy(out + fixed + *used, text.bytes, text.length);
  *used += text.length;
}

}  // namespace

// Returns 0 or one of the NH_BAD_ codes. FieldOf, NhRewrite and NhConvert read the pairs without
// testing them again, so a stored header has to pass here before it reaches them.
int NhCheckStoredHeader(const unsigned char* h, uint32_t available) {
  // Bytes 0 to 3 hold the length, the code and the magic byte; with fewer than four available even
  // these can't be read.
  if (h == nullptr || available < 4) return NH_BAD_LENGTH;
  int code = h[2];
  uint32_t fixed = FixedPart(code);
  // The code is judged before the length, because both length limits depend on it. Checked also
  // treats this answer differently from the others: a bad code ends there, while a bad length or
  // pair may still be replaced by a header from the inventory.
  if (fixed == 0 || h[3] != SM_VERB_MAGIC) return NH_BAD_CODE;
  uint32_t length = GetTwo(h);
  // At least one byte must follow the fixed part. This also keeps the subtraction for `area` below
  // from wrapping around.
  if (length < fixed + 1 || length > MaxLength(code) || length > available) return NH_BAD_LENGTH;
  uint32_t area = length - fixed;
  const PairLimit* pairs = kBackupPairs;
  size_t count = std::size(kBackupPairs);
  if (code == NH_ARCHINSNORM) pairs = kArchivePairs, count = std::size(kArchivePairs);
  if (code == NH_MIGRINSNORM) pairs = kMigrPairs, count = std::size(kMigrPairs);
  for (size_t i = 0; i < count; ++i)
    if (!PairOk(h, area, pairs[i].position, pairs[i].maximum)) return NH_BAD_PAIR;
  // The eleventh pair exists in the enhanced layout alone, so it is tested under that code.
  if (code == NH_BACKINSNORM_ENH && !PairOk(h, area, NP_FIELD74, NH_FIELD74_MAX)) return NH_BAD_PAIR;
  return 0;
}

// Lays a complete backup header into `out` and returns its length, or 0 for a code that isn't a
// backup form or a text over its maximum. These refusals come before the first write, so `out` is
// then unchanged. The caller provides the room, including up to `alignment` bytes of padding.
uint32_t NhLayBackup(int code, const NhBackupFields& f, int alignment, unsigned char* out) {
  uint32_t fixed = FixedPart(code);
  if (code != NH_BACKINSNORM && code != NH_BACKINSNORM_ENH) return 0;
  const struct {
    uint16_t position;
    NhText text;
    uint32_t maximum;
  } order[] = {{NP_NODE, f.node, 64},   {NP_PLATFORM, f.platform, 16}, {NP_DOMAIN, f.domain, 30},
               {NP_CG, f.cg, 30},       {NP_MC, f.mc, 30},             {NP_FS, f.fs, 1024},
               {NP_HL, f.hl, 1024},     {NP_LL, f.ll, 512},            {NP_OWNER, f.owner, 64},
               {NP_OBJINFO, f.objInfo, 512}, {NP_FIELD74, f.field74, NH_FIELD74_MAX}};
  // The plain form drops the last entry, so NP_FIELD74 must stay at the end of `order`; a field
  // added after it would be dropped in its place.
  size_t count = code == NH_BACKINSNORM_ENH ? std::size(order) : std::size(order) - 1;
  for (size_t i = 0; i < count; ++i)
    if (order[i].text.length > order[i].maximum) return 0;
  // Clears the fixed part alone, so that bytes not set below go out as zero even when the buffer
  // held an earlier header. It must come before the pairs are laid.
  std::memset(out, 0, fixed);
  uint32_t used = 0;
  for (size_t i = 0; i < count; ++i) Lay(out, fixed, order[i].position, order[i].text, &used);
  out[2] = static_cast<unsigned char>(code);
  out[3] = SM_VERB_MAGIC;
  out[4] = 1;
  out[21] = f.objType;
  SetFour(out + 46, f.size.hi);
  SetFour(out + 50, f.size.lo);
  // The date takes bytes 54 to 60, directly behind the eight bytes of the size. NhConvert depends
  // on this run up to byte 62 when it copies it as one block.
  std::memcpy(out + 54, f.date, 7);
  out[61] = f.byte61;
  out[62] = f.byte62;
  // Bytes 63 to 73 have this meaning in the enhanced layout alone. The 64-bit base id is stored as
  // two four-byte halves, the high one first.
  if (code == NH_BACKINSNORM_ENH) {
    out[63] = f.baseFlag;
    SetFour(out + 64, static_cast<uint32_t>(f.baseId >> 32));
    SetFour(out + 68, static_cast<uint32_t>(f.baseId));
    out[72] = f.state;
    out[73] = f.byte73;
  }
  uint32_t total = fixed + used;
  if (alignment > 0) {
    // Adds between 1 and `alignment` bytes: with alignment 8, a total of 203 gets 5 bytes and
    // becomes 208, and a total of 200 gets a full 8 and also becomes 208. The padding counts in
    // the length at the front but belongs to no field.
    uint32_t pad = static_cast<uint32_t>(alignment) - total % static_cast<uint32_t>(alignment);
    std::memset(out + total, 0, pad);
    total += pad;
  }
  SetTwo(out, total);
  return total;
}

// Brings a checked header up to the current values without changing its code. When the new values
// fit, the stored buffer itself is edited and returned in `*out`; otherwise a new buffer is
// allocated that the caller must free with PK_FREE. Callers tell the two apart by comparing `*out`
// with `stored`. Returns 1 when the result would be too long for the length field and 18 when no
// memory is available.
int NhRewrite(unsigned char* stored, const NhCurrent& cur, const char* tag, unsigned char** out,
              uint32_t* outLength) {
  int code = stored[2];
  uint32_t fixed = FixedPart(code);
  uint32_t total = GetTwo(stored);
  bool migr = code == NH_MIGRINSNORM;
  struct Replace {
    uint16_t position;
    NhText now;
    bool marked;
  };
  // The fields that can be replaced in place. High-level and low-level names are missing here
  // because a change to either one forces a rebuild.
  Replace backup[] = {{NP_OBJINFO, cur.objInfo, false},
                      {NP_OWNER, cur.owner, false},
                      {NP_MC, cur.mc, false},
                      {NP_CG, cur.cg, false}};
  Replace migration[] = {{NM_OBJINFO, cur.objInfo, false}, {NM_MC, cur.mc, false}, {NM_ALIAS, cur.alias, false}};
  Replace* fields = migr ? migration : backup;
  size_t count = migr ? std::size(migration) : std::size(backup);
  // Written into the stored buffer before the choice between editing and rebuilding, so both ways
  // carry it: a rebuild copies the fixed part from there. Other states leave the stored byte as it
  // was.
  if (code == NH_BACKINSNORM_ENH && (cur.state == 1 || cur.state == 2)) stored[72] = static_cast<uint8_t>(cur.state);
  bool rebuild = false;
  // A difference in either name means a rebuild, even if the new name is shorter.
  if (!migr) rebuild = !Same(FieldOf(stored, NP_HL), cur.hl) || !Same(FieldOf(stored, NP_LL), cur.ll);
  for (size_t i = 0; i < count; ++i) {
    NhText old = FieldOf(stored, fields[i].position);
    if (!Same(old, fields[i].now)) {
      fields[i].marked = true;
      // A shorter or equally long value can take the old place, a longer one would run into the
      // next field. Owner "root" changed to "amy" stays in place with length 3; "amy" changed to
      // "root" forces a rebuild. A field that was empty and now has text also counts as grown, so
      // its unchecked offset is not written through below.
      if (old.length < fields[i].now.length) rebuild = true;
    }
  }
  unsigned char* result = stored;
  if (!rebuild) {
    for (size_t i = 0; i < count; ++i) {
      if (!fields[i].marked) continue;
      // The offset stays and just the length shrinks, which leaves unused bytes behind a shorter
      // text. Neighbouring fields and the total length therefore don't move.
      uint32_t offset = GetTwo(stored + fields[i].position);
      if (fields[i].now.length > 0) std::memcpy(stored + fixed + offset, fields[i].now.bytes, fields[i].now.length);
      SetTwo(stored + fields[i].position + 2, fields[i].now.length);
    }
  } else {
    // Laid anew without gaps: the buffer holds exactly what is laid.
    struct Piece {
      uint16_t position;
      NhText text;
    };
    // Eleven is the largest case: ten common backup fields plus NP_FIELD74 of the enhanced form.
    // The migration form uses eight.
    Piece pieces[11];
    size_t n = 0;
    if (migr) {
      pieces[n++] = {NM_NODE, FieldOf(stored, NM_NODE)};
      pieces[n++] = {NM_PLATFORM, FieldOf(stored, NM_PLATFORM)};
      pieces[n++] = {NM_DOMAIN, FieldOf(stored, NM_DOMAIN)};
      pieces[n++] = {NM_MC, cur.mc};
      pieces[n++] = {NM_FS, FieldOf(stored, NM_FS)};
      pieces[n++] = {NM_EXTID, FieldOf(stored, NM_EXTID)};
      pieces[n++] = {NM_ALIAS, cur.alias};
      pieces[n++] = {NM_OBJINFO, cur.objInfo};
    } else {
      pieces[n++] = {NP_NODE, FieldOf(stored, NP_NODE)};
      pieces[n++] = {NP_PLATFORM, FieldOf(stored, NP_PLATFORM)};
      pieces[n++] = {NP_DOMAIN, FieldOf(stored, NP_DOMAIN)};
      pieces[n++] = {NP_CG, cur.cg};
      pieces[n++] = {NP_MC, cur.mc};
      pieces[n++] = {NP_FS, FieldOf(stored, NP_FS)};
      pieces[n++] = {NP_HL, cur.hl};
      pieces[n++] = {NP_LL, cur.ll};
      pieces[n++] = {NP_OWNER, cur.owner};
      pieces[n++] = {NP_OBJINFO, cur.objInfo};
      if (code == NH_BACKINSNORM_ENH) pieces[n++] = {NP_FIELD74, FieldOf(stored, NP_FIELD74)};
    }
    uint32_t size = fixed;
    for (size_t i = 0; i < n; ++i) size += pieces[i].text.length;
    // The length at the front of a header has two bytes, so 65535 is the most it can express.
    // Testing before the allocation also keeps the offsets Lay writes within their two bytes.
    if (size > 0xFFFF) return 1;
    result = static_cast<unsigned char*>(PK_ALLOC(size));
    if (result == nullptr) {
      outMsgf(132, __FILE__, __LINE__, tag, static_cast<int>(size));
      return 18;
    }
    // Takes over size, date, type and the other fixed values. The old pairs come along too, but
    // the pieces list each pair of the layout, so Lay overwrites them all and no old offset
    // survives.
    std::memcpy(result, stored, fixed);
    uint32_t used = 0;
    for (size_t i = 0; i < n; ++i) Lay(result, fixed, pieces[i].position, pieces[i].text, &used);
    // The length is taken from what was laid, so padding that the stored header may have had at
    // its end is gone.
    total = fixed + used;
    SetTwo(result, total);
  }
  // An object of inventory type 2 goes out with type byte 1 and no base: the base flag and both
  // halves of the base id are cleared. This applies to `result`, so it changes the stored buffer
  // when no rebuild was needed.
  if (code == NH_BACKINSNORM_ENH && cur.invType == 2) {
    result[21] = 1;
    result[63] = 0;
    SetFour(result + 64, 0);
    SetFour(result + 68, 0);
  }
  *out = result;
  *outLength = total;
  return 0;
}

// Builds a backup header of the other form. Node, platform, domain and file space come from the
// stored header, the other texts from `cur`. The stored header isn't changed, and the result is a
// new buffer in each successful case, which the caller has to free. Both layouts keep the ten
// pairs at the same positions; just the start of the variable area differs.
int NhConvert(const unsigned char* stored, int toCode, const NhCurrent& cur, const char* tag, unsigned char** out,
              uint32_t* outLength) {
  uint32_t fixed = FixedPart(toCode);
  struct Piece {
    uint16_t position;
    NhText text;
  } pieces[] = {{NP_NODE, FieldOf(stored, NP_NODE)},     {NP_PLATFORM, FieldOf(stored, NP_PLATFORM)},
                {NP_DOMAIN, FieldOf(stored, NP_DOMAIN)}, {NP_FS, FieldOf(stored, NP_FS)},
                {NP_HL, cur.hl},                         {NP_LL, cur.ll},
                {NP_CG, cur.cg},                         {NP_MC, cur.mc},
                {NP_OWNER, cur.owner},                   {NP_OBJINFO, cur.objInfo}};
  uint32_t size = fixed;
  for (const Piece& p : pieces) size += p.text.length;
  if (size > 0xFFFF) return 1;
  auto* result = static_cast<unsigned char*>(PK_ALLOC(size));
  if (result == nullptr) {
    outMsgf(132, __FILE__, __LINE__, tag, static_cast<int>(size));
    return 18;
  }
  // The cleared fixed part gives an enhanced result an empty NP_FIELD74 pair, since no piece is
  // laid for it and the plain form has none to offer.
  std::memset(result, 0, fixed);
  result[2] = static_cast<unsigned char>(toCode);
  result[3] = SM_VERB_MAGIC;
  result[4] = 1;
  uint32_t used = 0;
  for (const Piece& p : pieces) Lay(result, fixed, p.position, p.text, &used);
  // Seventeen bytes from 46 to 62: eight of size, seven of date, then byte 61 and byte 62. They
  // lie at the same place in both forms.
  std::memcpy(result + 46, stored + 46, 17);
  result[21] = stored[21];
  if (toCode == NH_BACKINSNORM_ENH) {
    // For types 9 and 10 the enhanced form names the base object. The type byte copied from the
    // stored header is replaced by the inventory type, and the base flag tells that the id that
    // follows is filled.
    if (cur.invType == 10 || cur.invType == 9) {
      result[21] = static_cast<uint8_t>(cur.invType);
      result[63] = 1;
      SetFour(result + 64, static_cast<uint32_t>(cur.baseId >> 32));
      SetFour(result + 68, static_cast<uint32_t>(cur.baseId));
    }
    result[72] = static_cast<uint8_t>(cur.state);
  }
  SetTwo(result, fixed + used);
  *out = result;
  *outLength = fixed + used;
  return 0;
}

// ---------------------------------------------------------------------------
// The store-time builder
// ---------------------------------------------------------------------------

int RefreshHeaderDomain(NodeLoop* loop, int32_t code, bool* fresh) {
  // Prepares the cache for a header of `code`. A different code or an empty domain drops the
  // cached ids, so that the lookups that follow run again; otherwise the cached names stay in use.
  // `fresh` may be null and reports which of the two happened.
  SessionDescriptor* s = loop->s;
  HeaderCache& c = loop->cache;
  const bool anew = c.code != code || c.domain[0] == '\0';
  if (fresh != nullptr) *fresh = anew;
  if (anew) {
    // These values stand for "nothing cached". They are set before the lookup that can fail, so a
    // failure doesn't leave old ids beside a missing domain.
    c.cgId = -1;
    c.mcId = -1;
    c.fsId = 0;
    c.domain[0] = '\0';
    if (pmGetDomainName(loop->domain, c.domain) != 0) {
      // With the code reset, a later call for a real header code finds a mismatch and looks the
      // domain up again.
      c.code = 0;
      outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
      return 1;
    }
    ++c.lookups;
  }
  c.code = code;
  return 0;
}

int FetchHeaderNames(NodeLoop* loop, bool fetch, int32_t mcId, int32_t fsId) {
  SessionDescriptor* s = loop->s;
  HeaderCache& c = loop->cache;
  // `fetch` cascades: once one name has to be looked up, the names after it are too. With
  // management class 7 and file space 2 cached, a request for 8 and 2 reads both names again,
  // although the file space is the same.
  fetch = fetch || c.mcId != mcId;
  if (fetch) {
    if (pmGetCacheMcName(loop->domain, mcId, c.mcName) != 0) {
      // The buffer may no longer match the old id after a failed lookup, so the id is dropped and
      // the next call asks again.
      c.mcId = -1;
      OUT_DIAG("Error obtaining management class name for ID %d during Session %d.~", mcId,
               static_cast<int>(s->sessNum));
      return 1;
    }
    c.mcId = mcId;
    ++c.lookups;
  }
  fetch = fetch || c.fsId != fsId;
  if (fetch) {
    int rc = imGetFsName(loop->txn, s->nodeId, fsId, c.fsName);
    if (rc != 0) {
      c.fsId = 0;
      // An undefined file space has its own answer, 20, which goes up to the caller without
      // message 530.
      if (rc == IM_FS_NOT_DEFINED) return 20;
      outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
      return 1;
    }
    c.fsId = fsId;
    ++c.lookups;
  }
  return 0;
}

// Builds the header of a backup insert into the loop's `normBuf` from the client's verb, the
// session and the cached names. Returns 0 with the length, 20 for an undefined file space, or 1
// after a message or diagnostic.
int BuildStoreHeader(NodeLoop* loop, const unsigned char* verb, int code, int alignment, uint32_t* length) {
  SessionDescriptor* s = loop->s;
  HeaderCache& c = loop->cache;
  bool enhanced = code == NH_BACKINSNORM_ENH;
  // Start of the verb's variable part, which depends on the form. The offsets in the verb count
  // from here: in an enhanced verb, the pair at 9 with offset 10 and length 5 means bytes 89 to
  // 93.
  uint32_t var = enhanced ? 79 : 43;
  int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  int32_t cgId = static_cast<int32_t>(GetFour(verb + 17));
  int32_t mcId = static_cast<int32_t>(GetFour(verb + 21));
  auto field = [&](int position) {
    uint32_t len = GetTwo(verb + position + 2);
    return NhText{len > 0 ? verb + var + GetTwo(verb + position) : verb, len};
  };
  // Everything anew when the buffer holds another code or no domain.
  if (RefreshHeaderDomain(loop, code, nullptr) != 0) return 1;
  // This comparison has to follow the refresh, which sets the cached id to -1 when it starts anew
  // and so makes the name be looked up here.
  bool fetch = c.cgId != cgId;
  if (fetch) {
    if (pmGetCacheCgName(loop->domain, mcId, cgId, 1, c.cgName) != 0) {
      c.cgId = -1;
      OUT_DIAG("Error obtaining copy group name for ID %d during Session %d.~", cgId, static_cast<int>(s->sessNum));
      return 1;
    }
    c.cgId = cgId;
    ++c.lookups;
  }
  // A changed copy group passes `fetch` on, so management class and file space are read again with
  // it.
  if (int rc = FetchHeaderNames(loop, fetch, mcId, fsId); rc != 0) return rc;
  // Starts zeroed, so base flag, base id and state are stored as zero; NhRewrite sets the state
  // when the object is restored. The texts are pointers into session, cache and verb, valid until
  // NhLayBackup has copied them.
  NhBackupFields f{};
  f.node = {s->nodeName, static_cast<uint32_t>(std::strlen(s->nodeName))};
  f.platform = {s->platform, static_cast<uint32_t>(std::strlen(s->platform))};
  f.domain = {c.domain, static_cast<uint32_t>(std::strlen(c.domain))};
  f.cg = {c.cgName, static_cast<uint32_t>(std::strlen(c.cgName))};
  f.mc = {c.mcName, static_cast<uint32_t>(std::strlen(c.mcName))};
  f.fs = {c.fsName, static_cast<uint32_t>(std::strlen(c.fsName))};
  f.hl = field(9);
  f.ll = field(13);
  f.owner = field(25);
  f.objInfo = field(29);
  f.objType = verb[8];
  f.size.hi = GetFour(verb + 33);
  f.size.lo = GetFour(verb + 37);
  SmConvertToNetDate(loop->txnDate, f.date);
  f.byte61 = verb[41];
  f.byte62 = verb[42];
  if (enhanced) {
    f.field74 = field(48);
    f.byte73 = verb[47];
  }
  uint32_t total = NhLayBackup(code, f, alignment, loop->normBuf);
  // The code is a backup form in this use, so 0 means that some text is over its maximum.
  if (total == 0) {
    outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    return 1;
  }
  *length = total;
  return 0;
}

}  // namespace node

// ---------------------------------------------------------------------------
// Builders from the inventory and the rewriters of a restore
// ---------------------------------------------------------------------------

namespace {

using node::NhCurrent;
using node::NhText;
using node::NodeLoop;

// The object of the restore being sent (the session's current object).
objectDescriptor* CurrentObject(SessionDescriptor* s) { return static_cast<objectDescriptor*>(s->restoreCtx); }

NhText DescText(const objectDescriptor* d, uint32_t offset, uint32_t length) {
  // Text outside the descriptor's data reads as empty. Comparing the offset first keeps the
  // subtraction from going below zero: with 100 bytes of data, offset 90 and length 20 fail
  // because 20 is more than the 10 that remain. The result points into the descriptor.
  if (d->data == nullptr || length == 0 || offset > d->dataLen || length > d->dataLen - offset) return {"", 0};
  return {d->data + offset, length};
}
// The external id has no offset of its own; it lies directly behind the object info.
NhText ExtIdOf(const objectDescriptor* d) { return DescText(d, d->objInfoOffset + d->objInfoLen, d->extIdLen); }
NhText AliasOf(const objectDescriptor* d) { return DescText(d, d->smDataOffset, d->smDataLen); }

// The current management-class and copy-group names (cache, then
// catalogue): 0 or 1 after the diagnostic.
int McName(NodeLoop* loop, int32_t mcId, char* name) {
  if (pmGetCacheMcName(loop->domain, mcId, name) == 0 || pmGetMcName(loop->txn, mcId, name) == 0) return 0;
  OUT_DIAG("Error obtaining management class name for ID %d during Session %d.~", mcId,
           static_cast<int>(loop->s->sessNum));
  return 1;
}
int CgName(NodeLoop* loop, int32_t mcId, int32_t cgId, char* name) {
  if (pmGetCacheCgName(loop->domain, mcId, cgId, 1, name) == 0 || pmGetCgName(loop->txn, cgId, name) == 0) return 0;
  OUT_DIAG("Error obtaining copy group name for ID %d during Session %d.~", cgId,
           static_cast<int>(loop->s->sessNum));
  return 1;
}

// The network code of the descriptor's type.
uint8_t NetType(const objectDescriptor* d) { return static_cast<uint8_t>(SmConvertToNetObjType(d->objType)); }

int DescriptorState(const objectDescriptor* d) { return d->state; }

// Decides whether the object goes out with a MigrInsNorm header in place of a backup header. Zero
// `extIdLen` means no external id, and SendMigr sets it to zero when the space-management row is
// missing, so the answer for one descriptor can change.
bool Diverts(NodeLoop* loop, const objectDescriptor* d) {
  return d != nullptr && d->extIdLen > 0 && loop->restoreSpaceMgMode == 1 && d->attr == 0;
}

int SendBuilt(SessionDescriptor* s, unsigned char* verb, const char* what, int code) {
  // Byte 21 is the object type in the backup layouts; for code 147 the trace shows 0 instead.
  TRACE(TR_NQR, "Sending %s, type=%d, vchar data=%s\n", what, code == 147 ? 0 : verb[21], "");
  if (SmSendVerb(s, verb) != 0) {
    OUT_DIAG(code == 147 ? "Cannot send Normalized MigrInsert Verb.~" : "Cannot send Normalized Insert Verb.~");
    return 1;
  }
  return 0;
}

// Declared ahead because SendMigr and BuildFromInventory call each other.
int BuildFromInventory(tmTxnDesc* txn, objectDescriptor* d, SessionDescriptor* s, int code);

// Builds a MigrInsNorm header from the space-management row and sends it, or falls back to a
// backup header when there is no external id or no row. Returns 0 when sent, 20 for an undefined
// file space, 36 when the row has another owner, otherwise 1. A null transaction means the loop's
// own.
int SendMigr(tmTxnDesc* txn, objectDescriptor* d, SessionDescriptor* s) {
  NodeLoop* loop = node::LoopOf(s);
  if (loop == nullptr || d == nullptr) return 1;
  if (txn == nullptr) txn = loop->txn;
  if (d->extIdLen == 0)
    return BuildFromInventory(txn, d, s, s->enhancedInsNormOk != 0 ? node::NH_BACKINSNORM_ENH : node::NH_BACKINSNORM);
  NhText extId = ExtIdOf(d);
  SpaceMgRecord row{};
  int rc = imRetrieveSpaceMg(txn, static_cast<const char*>(extId.bytes), static_cast<int32_t>(extId.length),
                             d->nodeId, &row);
  if (rc == IM_NOT_FOUND) {
    // This ends the mutual calls: BuildFromInventory hands an object with an external id back to
    // SendMigr, so without the reset the two would call each other without end. The descriptor
    // keeps the change after the return.
    d->extIdLen = 0;
    return BuildFromInventory(txn, d, s,
                              s->enhancedInsNormOk != 0 ? node::NH_BACKINSNORM_ENH : node::NH_BACKINSNORM);
  }
  if (rc == IM_NOT_OWNER) return 36;
  if (rc != 0) return 1;
  char domain[31] = {}, mc[31] = {}, fs[1025] = {};
  if (pmGetDomainName(loop->domain, domain) != 0) {
    outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    return 1;
  }
  if (McName(loop, d->mcId, mc) != 0) return 1;
  rc = imGetFsName(txn, d->nodeId, d->fsId, fs);
  if (rc != 0) {
    if (rc == IM_FS_NOT_DEFINED) return 20;
    outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    return 1;
  }
  unsigned char verb[node::NH_MAX_147] = {};
  const struct {
    uint16_t position;
    NhText text;
    uint32_t maximum;
  } order[] = {{node::NM_NODE, {s->nodeName, static_cast<uint32_t>(std::strlen(s->nodeName))}, 64},
               {node::NM_PLATFORM, {s->platform, static_cast<uint32_t>(std::strlen(s->platform))}, 16},
               {node::NM_DOMAIN, {domain, static_cast<uint32_t>(std::strlen(domain))}, 30},
               {node::NM_MC, {mc, static_cast<uint32_t>(std::strlen(mc))}, 30},
               {node::NM_FS, {fs, static_cast<uint32_t>(std::strlen(fs))}, 1024},
               {node::NM_EXTID, extId, 64},
               {node::NM_ALIAS, {row.fileName, static_cast<uint32_t>(row.fileNameLength)}, 1024},
               {node::NM_OBJINFO, DescText(d, d->objInfoOffset, d->objInfoLen), 512}};
  uint32_t used = 0;
  // The same packing as Lay, with the maximum tested before each copy. A text that is too long
  // ends the build before anything is sent.
  for (const auto& o : order) {
    if (o.text.length > o.maximum) return 1;
    SetTwo(verb + o.position, used);
    SetTwo(verb + o.position + 2, o.text.length);
    if (o.text.length > 0) std::memcpy(verb + node::NH_FIXED_147 + used, o.text.bytes, o.text.length);
    used += o.text.length;
  }
  verb[2] = node::NH_MIGRINSNORM;
  verb[45] = 1;
  verb[46] = loop->restoreMountWait;
  // The date comes from the space-management row, not from the descriptor as in
  // BuildFromInventory.
  SmConvertToNetDate(row.insDate, verb + 47);
  SetTwo(verb, node::NH_FIXED_147 + used);
  return SendBuilt(s, verb, "MigrInsNorm", node::NH_MIGRINSNORM);
}

// Builds a backup header of `code` from the descriptor and the current policy names, without a
// stored header and without the loop's name cache. An external id under mode 1 leads to SendMigr
// instead. Results are those of SendMigr.
int BuildFromInventory(tmTxnDesc* txn, objectDescriptor* d, SessionDescriptor* s, int code) {
  NodeLoop* loop = node::LoopOf(s);
  if (loop == nullptr || d == nullptr) return 1;
  if (txn == nullptr) txn = loop->txn;
  if (d->extIdLen > 0 && loop->restoreSpaceMgMode == 1) return SendMigr(txn, d, s);
  char domain[31] = {}, mc[31] = {}, cg[31] = {}, fs[1025] = {};
  if (pmGetDomainName(loop->domain, domain) != 0) {
    outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    return 1;
  }
  if (CgName(loop, d->mcId, d->cgId, cg) != 0 || McName(loop, d->mcId, mc) != 0) return 1;
  int rc = imGetFsName(txn, d->nodeId, d->fsId, fs);
  if (rc != 0) {
    if (rc == IM_FS_NOT_DEFINED) return 20;
    outMsgf(530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    return 1;
  }
  node::NhBackupFields f{};
  f.node = {s->nodeName, static_cast<uint32_t>(std::strlen(s->nodeName))};
  f.platform = {s->platform, static_cast<uint32_t>(std::strlen(s->platform))};
  f.domain = {domain, static_cast<uint32_t>(std::strlen(domain))};
  f.cg = {cg, static_cast<uint32_t>(std::strlen(cg))};
  f.mc = {mc, static_cast<uint32_t>(std::strlen(mc))};
  f.fs = {fs, static_cast<uint32_t>(std::strlen(fs))};
  f.hl = DescText(d, d->hlOffset, d->hlLen);
  f.ll = DescText(d, d->llOffset, d->llLen);
  f.owner = DescText(d, d->ownerOffset, d->ownerLen);
  f.objInfo = DescText(d, d->objInfoOffset, d->objInfoLen);
  f.objType = NetType(d);
  NhText ins = DescText(d, d->insDateOffset, d->insDateLen);
  // The date is used when the descriptor holds exactly six bytes; otherwise DATE_NONE is
  // converted. It is copied with memcpy because its place in the data need not be aligned.
  PackedDate insDate = DATE_NONE;
  if (ins.length == 6) std::memcpy(&insDate, ins.bytes, 6);
  SmConvertToNetDate(insDate, f.date);
  f.byte61 = 1;
  f.byte62 = loop->restoreMountWait;
  if (code == node::NH_BACKINSNORM_ENH) {
    // These two types go out with the inventory's own number rather than the network code,
    // together with the base object. The id joins two 32-bit halves: hi 1 and lo 5 give
    // 4294967301.
    if (d->objType == 10 || d->objType == 9) {
      f.objType = d->objType;
      f.baseFlag = 1;
      f.baseId = (static_cast<uint64_t>(d->groupLeader.hi) << 32) | d->groupLeader.lo;
    }
    int state = DescriptorState(d);
    // The enhanced form states whether the object has state 1 or 2; with another value nothing is
    // sent.
    if (state != 1 && state != 2) {
      OUT_DIAG("Error bad backupsate for ID object %u.%u during Session %d.~", d->objId.hi, d->objId.lo,
               static_cast<int>(s->sessNum));
      return 1;
    }
    f.state = static_cast<uint8_t>(state);
  }
  // Needs no clearing: NhLayBackup zeroes the fixed part, and with alignment 0 the returned length
  // covers just what it wrote.
  unsigned char verb[node::NH_MAX_197];
  uint32_t total = node::NhLayBackup(code, f, 0, verb);
  if (total == 0) return 1;
  return SendBuilt(s, verb, code == node::NH_BACKINSNORM ? "BackInsNorm" : "BackInsNormEnhanced", code);
}

// The current values of the object being restored.
int CurrentOf(NodeLoop* loop, const objectDescriptor* d, bool withCg, char* mc, char* cg, NhCurrent* cur) {
  if (McName(loop, d->mcId, mc) != 0) return 1;
  if (withCg && CgName(loop, d->mcId, d->cgId, cg) != 0) return 1;
  cur->hl = DescText(d, d->hlOffset, d->hlLen);
  cur->ll = DescText(d, d->llOffset, d->llLen);
  cur->owner = DescText(d, d->ownerOffset, d->ownerLen);
  cur->objInfo = DescText(d, d->objInfoOffset, d->objInfoLen);
  // `cur` keeps pointers to the caller's `mc` and `cg` buffers and into the descriptor, so these
  // must outlive it. Without `withCg`, `cg` is measured as the caller left it, so it has to be a
  // terminated string.
  cur->mc = {mc, static_cast<uint32_t>(std::strlen(mc))};
  cur->cg = {cg, static_cast<uint32_t>(std::strlen(cg))};
  cur->alias = AliasOf(d);
  // The inventory's number, not the network code: NhRewrite and NhConvert compare it with 2, 9 and
  // 10.
  cur->invType = d->objType;
  cur->state = d->state;
  cur->baseId = (static_cast<uint64_t>(d->groupLeader.hi) << 32) | d->groupLeader.lo;
  return 0;
}

// Sends a rewritten header and frees a rebuilt one.
int SendRewritten(SessionDescriptor* s, unsigned char* stored, unsigned char* verb, const char* what) {
  TRACE(TR_NQR, "Sending %s, type=%d, vchar data=%s\n", what, verb[21], "");
  int rc = SmSendVerb(s, verb) == 0 ? 0 : 1;
  // A different pointer means that NhRewrite or NhConvert allocated the buffer. It is freed after
  // a failed send too, while the stored header stays with its owner.
  if (verb != stored) PK_FREE(verb);
  return rc;
}

// Checked's answer when it sent the inventory's header in place of a stored
// header that failed the checks.
constexpr int kInventoryHeaderSent = -2;

// The checks every rewriter makes first: a session in its loop, a current
// object, and a stored header whose code is `code` and whose fields hold.
int Checked(SessionDescriptor* s, unsigned char* header, int code, const char* invalid, NodeLoop** loop) {
  *loop = node::LoopOf(s);
  if (*loop == nullptr || header == nullptr || CurrentObject(s) == nullptr) return 1;
  int rc = node::NhCheckStoredHeader(header, GetTwo(header));
  // A sound header of another code is refused like an unknown one, and this return comes before
  // the fallback to the inventory.
  if (rc == node::NH_BAD_CODE || (rc == 0 && header[2] != code)) {
    OUT_DIAG("%s", invalid);
    return 1;
  }
  if (rc != 0) OUT_DIAG("Invalid stored object header (%d) for session %d.~", rc, static_cast<int>(s->sessNum));
  // In a restore the server drives, a stored header that fails the checks
  // is dropped and the header built from the inventory goes out instead.
  if (rc != 0 && s->nqrMode != 0) {
    int built = BuildFromInventory(nullptr, CurrentObject(s), s,
                                   s->enhancedInsNormOk != 0 ? node::NH_BACKINSNORM_ENH : node::NH_BACKINSNORM);
    // The object state changes after the header has gone out, so a failed build or send leaves it
    // as it was.
    if (built != 0) return built;
    s->objectState = SM_OBJ_HEADER_AHEAD;
    return kInventoryHeaderSent;
  }
  return rc;
}

// A retrieve the client drives (ObjRtrv) has no current object to rewrite
// the stored header from: the header is checked and goes out as it was
// stored, or, when the client takes the other backup form, converted with
// the stored header's own values. 0, or non-zero after a diagnostic.
bool ClientDriven(SessionDescriptor* s) { return s != nullptr && CurrentObject(s) == nullptr && s->nqrMode == 0; }

// `toCode` names the form the client takes; 0 asks for no conversion. The inventory isn't
// consulted, as there is no current object.
int SendStoredHeader(SessionDescriptor* s, unsigned char* header, int toCode, int* outFlag) {
  if (header == nullptr) return 1;
  int rc = node::NhCheckStoredHeader(header, GetTwo(header));
  if (rc != 0) {
    OUT_DIAG("Invalid stored object header (%d) for session %d.~", rc, static_cast<int>(s->sessNum));
    return 1;
  }
  *outFlag = 0;
  int code = header[2];
  // Migration and archive headers have no second form to convert to, so they go out as stored,
  // like a header that already has the wanted code.
  if (code == toCode || code == node::NH_MIGRINSNORM || code == 146 || toCode == 0) {
    TRACE(TR_SESSIOND, "Sending the stored header (code %d) of a client retrieve unchanged.\n", code);
    return SmSendVerb(s, header) == 0 ? 0 : 1;
  }
  // Types 9 and 10 refer to a base object, for which the plain form has no place, so they are
  // handed over instead of converted.
  if (toCode == node::NH_BACKINSNORM && (header[21] == 9 || header[21] == 10)) {
    char nodeName[65] = {};
    NhText stored = node::FieldOf(header, node::NP_NODE);
    // At most 64 bytes go into 65 cleared ones, so the name is always terminated.
    std::memcpy(nodeName, stored.bytes, stored.length < 64 ? stored.length : 64);
    return NdHandleUnexpectedDelta(s, nodeName);
  }
  // The texts point into the stored header itself. That works because NhConvert writes to a
  // separate buffer.
  NhCurrent cur{};
  cur.hl = node::FieldOf(header, node::NP_HL);
  cur.ll = node::FieldOf(header, node::NP_LL);
  cur.owner = node::FieldOf(header, node::NP_OWNER);
  cur.objInfo = node::FieldOf(header, node::NP_OBJINFO);
  cur.mc = node::FieldOf(header, node::NP_MC);
  cur.cg = node::FieldOf(header, node::NP_CG);
  cur.invType = header[21];
  // Bytes 64 to 72 hold base id and state in the enhanced layout alone, so a plain header yields
  // zero for both.
  cur.state = code == node::NH_BACKINSNORM_ENH ? header[72] : 0;
  cur.baseId = code == node::NH_BACKINSNORM_ENH
                   ? (static_cast<uint64_t>(GetFour(header + 64)) << 32) | GetFour(header + 68)
                   : 0;
  unsigned char* verb = nullptr;
  uint32_t length = 0;
  rc = node::NhConvert(header, toCode, cur,
                       toCode == node::NH_BACKINSNORM ? "BackInsNorm verb buffer" : "BackInsNormEnhanced verb buffer",
                       &verb, &length);
  if (rc != 0) return rc;
  return SendRewritten(s, header, verb, toCode == node::NH_BACKINSNORM ? "BackInsNorm" : "BackInsNormEnhanced");
}

}  // namespace

// The three senders below take an object descriptor behind the untyped pointer and accept a null
// transaction, for which the loop's own is used.
int NdSendBackInsNorm(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session) {
  return BuildFromInventory(transaction, static_cast<objectDescriptor*>(objectDesc), session, node::NH_BACKINSNORM);
}

int NdSendBackInsNormEnhanced(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session) {
  return BuildFromInventory(transaction, static_cast<objectDescriptor*>(objectDesc), session,
                            node::NH_BACKINSNORM_ENH);
}

int NdSendMigrInsNorm(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session) {
  return SendMigr(transaction, static_cast<objectDescriptor*>(objectDesc), session);
}

namespace {

// A stored BackInsNorm or BackInsNormEnhanced header (`fromCode`) sent as
// the header of `toCode` with the object's current management class, copy
// group and state: rewritten in its own layout when the codes agree, else
// converted; `bufferName` names the new verb's buffer.
int Rebuild(SessionDescriptor* s, unsigned char* header, int* outFlag, int fromCode, int toCode,
            const char* bufferName) {
  // Has to come first: without a current object, Checked below would refuse the header.
  if (ClientDriven(s)) return SendStoredHeader(s, header, toCode, outFlag);
  NodeLoop* loop = node::LoopOf(s);
  objectDescriptor* d = s != nullptr ? CurrentObject(s) : nullptr;
  // The stored header isn't read on this way; the migration header is built from the inventory.
  // Here flag 1 stands for a migration header and 0 for a backup header.
  if (loop != nullptr && Diverts(loop, d)) {
    *outFlag = 1;
    return SendMigr(nullptr, d, s);
  }
  int rc = Checked(s, header, fromCode,
                   fromCode == node::NH_BACKINSNORM ? "BackInsNorm verb not valid.~" : "BackInsNormEnhanced verb not valid.~",
                   &loop);
  if (rc == kInventoryHeaderSent) {
    *outFlag = 0;
    return 0;
  }
  if (rc != 0) return rc;
  // `d` can be used without a test from here on, because Checked answers 1 when there is no
  // current object.
  if (toCode == node::NH_BACKINSNORM_ENH && d->state != 1 && d->state != 2) {
    OUT_DIAG("Error bad backupsate for ID object %u.%u during Session %d.~", d->objId.hi, d->objId.lo,
             static_cast<int>(s->sessNum));
    return 1;
  }
  char mc[31] = {}, cg[31] = {};
  NhCurrent cur{};
  if (CurrentOf(loop, d, true, mc, cg, &cur) != 0) return 1;
  // The plain form can't name a base object. The test covers both uses with a plain target,
  // rewriting and converting.
  if (toCode == node::NH_BACKINSNORM && (d->objType == 9 || d->objType == 10)) {
    char nodeName[65] = {};
    NhText stored = node::FieldOf(header, node::NP_NODE);
    std::memcpy(nodeName, stored.bytes, stored.length < 64 ? stored.length : 64);
    return NdHandleUnexpectedDelta(s, nodeName);
  }
  unsigned char* verb = nullptr;
  uint32_t length = 0;
  // NhRewrite may return the stored buffer itself, NhConvert returns a new one; SendRewritten
  // handles both.
  rc = fromCode == toCode ? node::NhRewrite(header, cur, bufferName, &verb, &length)
                          : node::NhConvert(header, toCode, cur, bufferName, &verb, &length);
  if (rc != 0) return rc;
  rc = SendRewritten(s, header, verb, toCode == node::NH_BACKINSNORM ? "BackInsNorm" : "BackInsNormEnhanced");
  if (rc == 0) *outFlag = 0;
  return rc;
}

}  // namespace

int UpdateBackInsNorm(SessionDescriptor* s, unsigned char* header, int* outFlag) {
  return Rebuild(s, header, outFlag, node::NH_BACKINSNORM, node::NH_BACKINSNORM, "backInsNorm verb buffer");
}

int UpdateBackInsNormEnhanced(SessionDescriptor* s, unsigned char* header, int* outFlag) {
  return Rebuild(s, header, outFlag, node::NH_BACKINSNORM_ENH, node::NH_BACKINSNORM_ENH,
                 "BackInsNormEnhanced verb buffer");
}

// The Create functions cross the forms: here the stored header is enhanced and the plain one is
// sent, below it is the reverse. The Update functions above keep the stored form.
int CreateBackInsNorm(SessionDescriptor* s, unsigned char* header, int* outFlag) {
  return Rebuild(s, header, outFlag, node::NH_BACKINSNORM_ENH, node::NH_BACKINSNORM, "BackInsNorm verb buffer");
}

int CreateBackInsNormEnhanced(SessionDescriptor* s, unsigned char* header, int* outFlag) {
  return Rebuild(s, header, outFlag, node::NH_BACKINSNORM, node::NH_BACKINSNORM_ENH,
                 "BackInsNormEnhanced verb buffer");
}

int UpdateMigrInsNorm(SessionDescriptor* s, unsigned char* header, int* outFlag) {
  // Target code 0 makes the stored header go out unchanged.
  if (ClientDriven(s)) return SendStoredHeader(s, header, 0, outFlag);
  NodeLoop* loop = node::LoopOf(s);
  objectDescriptor* d = s != nullptr ? CurrentObject(s) : nullptr;
  if (loop == nullptr || d == nullptr) return 1;
  // Without a diversion the client gets a backup header from the inventory, and the stored
  // migration header isn't looked at.
  if (!Diverts(loop, d)) {
    *outFlag = 0;
    return BuildFromInventory(nullptr, d, s,
                              s->enhancedInsNormOk != 0 ? node::NH_BACKINSNORM_ENH : node::NH_BACKINSNORM);
  }
  // The stored header is read with the MigrInsNorm layout only when it is
  // one: another code's pairs would be taken at the wrong places.
  int rc = Checked(s, header, node::NH_MIGRINSNORM, "MigrInsNorm verb not valid.~", &loop);
  if (rc == kInventoryHeaderSent) {
    *outFlag = 0;
    return 0;
  }
  if (rc != 0) return rc;
  char mc[31] = {}, cg[31] = {};
  NhCurrent cur{};
  // The migration layout has no copy group, so its name isn't looked up and `cg` stays empty.
  if (CurrentOf(loop, d, false, mc, cg, &cur) != 0) return 1;
  unsigned char* verb = nullptr;
  uint32_t length = 0;
  rc = node::NhRewrite(header, cur, "migrInsNorm verb buffer", &verb, &length);
  if (rc != 0) return rc;
  TRACE(TR_NQR, "Sending MigrInsNorm, vchar data=%s\n", "");
  rc = SmSendVerb(s, verb) == 0 ? 0 : 1;
  // The buffer is released whether or not the send worked, and `outFlag` is set to 1 after a
  // successful send alone.
  if (verb != header) PK_FREE(verb);
  if (rc == 0) *outFlag = 1;
  return rc;
}
