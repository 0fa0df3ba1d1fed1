// The active policy set as a client asks for it: the domain's items, then
// one group of items per management class with its copy groups, in buffers
// of at most 32736 bytes, the classes that do not fit in the first buffer
// in a chain of further buffers. A class group is never split.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/out.h"
#include "policy/pm_int.h"
#include "verb/vb.h"
#include "storage/ss.h"

using namespace pm;

namespace {

// Upper limit for the bytes used in any one buffer, the caller's included. Overflow buffers are
// allocated 32 bytes larger than this, so their tail stays zero.
constexpr int kLimit = 32736;
constexpr int kOverflowSize = 32768;

// Items under construction: a 2-byte length and a 2-byte code, then the
// value; a group's length covers the items in it.
class Items {
 public:
  // The length comes from strlen and no terminator is stored. A null pointer gives an item with a
  // header and no value.
  void Text(uint16_t code, const char* text) {
    size_t n = text != nullptr ? std::strlen(text) : 0;
    Header(code, n);
    bytes_.insert(bytes_.end(), text, text + n);
  }
  void Raw(uint16_t code, const unsigned char* data, size_t n) {
    Header(code, n);
    bytes_.insert(bytes_.end(), data, data + n);
  }
  // Only the low byte is kept, so values must lie in 0 to 255 to arrive unchanged.
  void One(uint16_t code, int value) {
    unsigned char b = static_cast<unsigned char>(value & 0xFF);
    Raw(code, &b, 1);
  }
  // Only the low 16 bits are kept; -1 is sent as 65535.
  void Two(uint16_t code, int value) {
    unsigned char b[2];
    SetTwo(b, static_cast<uint32_t>(value) & 0xFFFF);
    Raw(code, b, 2);
  }
  void Four(uint16_t code, uint32_t value) {
    unsigned char b[4];
    SetFour(b, value);
    Raw(code, b, 4);
  }
  // Opens a group; Close gives it its length.
  size_t Open(uint16_t code) {
    // Returns an offset and not a pointer, because later items can make the vector move its bytes.
    size_t at = bytes_.size();
    Header(code, 0);
    return at;
  }
  // The length runs from the group's own header to the current end, so Close must come right after
  // the group's last item and before anything that follows the group.
  void Close(size_t at) { SetTwo(bytes_.data() + at, static_cast<uint32_t>(bytes_.size() - at)); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void Header(uint16_t code, size_t n) {
    unsigned char h[4];
    // The length counts the 4 header bytes too: the text "ABC" gives length 7, and an empty text
    // gives 4.
    SetTwo(h, static_cast<uint32_t>(n + 4));
    SetTwo(h + 2, code);
    bytes_.insert(bytes_.end(), h, h + 4);
  }
  std::vector<unsigned char> bytes_;
};

// What the answer needs of a copy group, copied out of the cache.
struct GroupCopy {
  // Stays false when the class has no such group, and then ClassGroup leaves the whole group out.
  bool present = false;
  std::string name, destination;
  int32_t cgId = 0;
  int16_t frequency = 0, verExists = 0, verDeleted = 0, retExtra = 0, retOnly = 0, retVer = 0;
  int16_t serialization = 0, mode = 0;
};

// The strings are owned copies, so a ClassCopy remains valid after the cache entry changes or goes
// away.
struct ClassCopy {
  std::string name, description, migDestination;
  int32_t mcId = 0;
  int16_t technique = 0, nonUse = 0, requiresBackup = 0;
  GroupCopy backup, archive;
};

struct DomainCopy {
  std::string name, setName, defMcName;
  PackedDate activated{};
  int32_t backGrace = 0, archGrace = 0;
  std::vector<ClassCopy> classes;
};

void CopyGroup(const pmCgDesc* g, GroupCopy* out) {
  // A null group is normal and leaves `out` with `present` false.
  if (g == nullptr) return;
  out->present = true;
  out->name = g->groupName;
  out->destination = g->destination;
  out->cgId = g->cgId;
  out->frequency = g->frequency;
  out->verExists = g->verExists;
  out->verDeleted = g->verDeleted;
  out->retExtra = g->retExtra;
  out->retOnly = g->retOnly;
  out->retVer = g->retVer;
  out->serialization = g->serialization;
  out->mode = g->mode;
}

// The entry's contents under the cache's mutex: 0, or 10 for an unknown
// handle.
int Snapshot(uint32_t handle, DomainCopy* out) {
  pmVars* v = Vars();
  if (v == nullptr) return PM_FAILED;
  // Everything needed is copied while the mutex is held, and each way out below releases it. The
  // pool look-ups, which go to the storage services, happen later without it.
  pkAcquireMutex(&v->mutex);
  PolicyDomain* d = nullptr;
  if (PmGetDomain(handle, &d) != 0 || d == nullptr) {
    pkReleaseMutex(&v->mutex);
    return PM_FAILED;
  }
  out->name = d->domainName;
  out->setName = d->activeSetName;
  out->defMcName = d->defMcName;
  out->activated = d->activateDate;
  out->backGrace = d->backGrace;
  out->archGrace = d->archGrace;
  for (const pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next) {
    ClassCopy c;
    c.name = mc->className;
    // The description is the one text tested for null here, since a std::string must not be built
    // from a null pointer.
    c.description = mc->descrPtr != nullptr ? mc->descrPtr : "";
    c.migDestination = mc->migDestination;
    c.mcId = mc->mcId;
    c.technique = mc->spaceMgTechnique;
    c.nonUse = mc->autoMigNonUse;
    c.requiresBackup = mc->migRequiresBkup;
    CopyGroup(mc->backupGroups, &c.backup);
    CopyGroup(mc->archiveGroups, &c.archive);
    out->classes.push_back(std::move(c));
  }
  pkReleaseMutex(&v->mutex);
  return 0;
}

// The three path and format flags of a pool; a look-up that fails gives 0.
struct PoolFlags {
  int lanFree = 0, dataFormat = 0, serverFree = 0;
};

PoolFlags FlagsOf(tmTxnDesc* txn, const std::string& pool, const char* agentName) {
  PoolFlags f;
  // Without an agent name or a pool there is nothing to look up, and all flags stay 0.
  if (agentName == nullptr || agentName[0] == '\0' || pool.empty()) return f;
  int32_t poolId = 0;
  int hasPath = 0;
  if (ssGetPoolId(txn, pool.c_str(), &poolId) == 0 && ssLANFreePathtoPool(agentName, poolId, &hasPath) == 0)
    f.lanFree = hasPath ? 1 : 0;
  // The pool's data format and a server-free path are not known to this
  // build's storage services: both read 0.
  return f;
}

// Backup groups carry four version and retention items, archive groups a single one. An archive
// group named "STANDARD" with destination "ARCH" takes 69 bytes: 4 for its header, 12 and 8 for
// the texts, 8 for the id, 12 for two 2-byte items and 25 for five 1-byte items.
void GroupItems(Items& items, const GroupCopy& g, bool backup, const PoolFlags& flags) {
  size_t at = items.Open(backup ? 4000 : 4001);
  items.Text(4010, g.name.c_str());
  items.Four(4020, static_cast<uint32_t>(g.cgId));
  items.Two(4030, g.frequency);
  if (backup) {
    items.Two(4040, g.verExists);
    items.Two(4050, g.verDeleted);
    items.Two(4060, g.retExtra);
    items.Two(4070, g.retOnly);
  } else {
    items.Two(4080, g.retVer);
  }
  items.One(4090, g.serialization);
  items.One(4100, g.mode);
  items.Text(4110, g.destination.c_str());
  items.One(4120, flags.lanFree);
  items.One(4125, flags.dataFormat);
  items.One(4130, flags.serverFree);
  items.Close(at);
}

// Builds one class as a complete block of bytes, so the caller knows its exact size before
// deciding which buffer it goes into. The copy groups are nested, so they must be added before the
// outer Close.
std::vector<unsigned char> ClassGroup(tmTxnDesc* txn, const ClassCopy& c, const char* agentName) {
  Items items;
  size_t at = items.Open(3000);
  items.Text(3010, c.name.c_str());
  items.Text(3030, c.description.c_str());
  items.Four(3020, static_cast<uint32_t>(c.mcId));
  items.One(3040, c.technique);
  items.Two(3050, c.nonUse);
  items.One(3060, c.requiresBackup);
  items.Text(3070, c.migDestination.c_str());
  PoolFlags mig = FlagsOf(txn, c.migDestination, agentName);
  items.One(3080, mig.lanFree);
  items.One(3085, mig.dataFormat);
  items.One(3090, mig.serverFree);
  if (c.backup.present) GroupItems(items, c.backup, true, FlagsOf(txn, c.backup.destination, agentName));
  if (c.archive.present) GroupItems(items, c.archive, false, FlagsOf(txn, c.archive.destination, agentName));
  items.Close(at);
  return items.bytes();
}

// A fresh zeroed overflow buffer for `descriptor`: 0, or 7 after message
// 132.
int GiveBuffer(PmPolicyBuffer* descriptor) {
  // The caller owns the buffer from here on; pmFreePolicyBuffers releases it.
  descriptor->data = static_cast<unsigned char*>(PK_ALLOC(kOverflowSize));
  if (descriptor->data == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "result buffer", kOverflowSize);
    return PM_NO_MEMORY;
  }
  std::memset(descriptor->data, 0, kOverflowSize);
  descriptor->capacity = kOverflowSize;
  descriptor->used = 0;
  descriptor->next = nullptr;
  return 0;
}

}  // namespace

int pmQueryActivePolicySet(uint32_t handle, unsigned char* buffer, int size, int* used, PmPolicyBuffer* overflow,
                           tmTxnDesc* transaction, const char* agentName) {
  *used = 0;
  // A caller with a larger buffer still gets at most kLimit bytes in it.
  const int limit = size < kLimit ? size : kLimit;
  DomainCopy d;
  if (Snapshot(handle, &d) != 0) return PM_FAILED;
  Items domain;
  domain.Text(2010, d.name.c_str());
  domain.Text(2020, d.setName.c_str());
  unsigned char date[NET_DATE_LENGTH];
  SmConvertToNetDate(d.activated, date);
  domain.Raw(2030, date, sizeof date);
  domain.Text(2040, d.defMcName.c_str());
  domain.Four(2050, static_cast<uint32_t>(PM_DEFAULT_MC_ID));
  domain.Four(2060, static_cast<uint32_t>(PM_GRACE_MC_ID));
  domain.Two(2070, d.backGrace);
  domain.Two(2080, d.archGrace);
  const std::vector<unsigned char>& head = domain.bytes();
  // A buffer that cannot hold the domain's items gets nothing written.
  if (static_cast<int>(head.size()) > limit) return PM_DID_NOT_FIT;
  // The domain's items come first and fit whole at this point; `at` is then the offset of the next
  // free byte.
  std::memcpy(buffer, head.data(), head.size());
  int at = static_cast<int>(head.size());
  size_t next = 0;
  for (; next < d.classes.size(); ++next) {
    std::vector<unsigned char> group = ClassGroup(transaction, d.classes[next], agentName);
    // A group that ends exactly at the limit still fits. With a limit of 1000 and 900 bytes used,
    // 100 bytes go in, while 150 start the overflow.
    if (at + static_cast<int>(group.size()) > limit) {
      *used = at;
      // Without a chain the caller gets the classes that fitted, `*used` counts just those, and
      // the code says that there were more.
      if (overflow == nullptr) return PM_DID_NOT_FIT;
      // The rest go into the chain, each group whole.
      int rc = GiveBuffer(overflow);
      if (rc != 0) return rc;
      PmPolicyBuffer* current = overflow;
      for (;;) {
        // Starts a new buffer when the group would pass the limit: 32700 bytes used plus a group
        // of 69 make 32769, over 32736.
        if (current->used + static_cast<int>(group.size()) > kLimit) {
          auto* more = static_cast<PmPolicyBuffer*>(PK_ALLOC(sizeof(PmPolicyBuffer)));
          if (more == nullptr) {
            outMsgf(132, __FILE__, __LINE__, "domain buffer", static_cast<int>(sizeof(PmPolicyBuffer)));
            return PM_NO_MEMORY;
          }
          rc = GiveBuffer(more);
          if (rc != 0) {
            // `more` is not linked yet, so no one else could free it. The buffers linked earlier
            // stay in the chain for the caller to release.
            PK_FREE(more);
            return rc;
          }
          current->next = more;
          current = more;
        }
        std::memcpy(current->data + current->used, group.data(), group.size());
        current->used += static_cast<int>(group.size());
        // `next` is shared with the outer loop, so the chain goes on with the class after the one
        // that did not fit, and none is skipped or sent twice.
        if (++next >= d.classes.size()) break;
        group = ClassGroup(transaction, d.classes[next], agentName);
      }
      // Returned even though the chain now holds all the remaining classes: the code tells the
      // caller to read the chain as well.
      return PM_DID_NOT_FIT;
    }
    std::memcpy(buffer + at, group.data(), group.size());
    at += static_cast<int>(group.size());
  }
  *used = at;
  return 0;
}

// The first descriptor belongs to the caller, so only its data is freed; the later ones were
// allocated by the query and are freed themselves. The pointers in the first are cleared, so a
// second call does nothing.
void pmFreePolicyBuffers(PmPolicyBuffer* first) {
  if (first == nullptr) return;
  if (first->data != nullptr) PK_FREE(first->data);
  first->data = nullptr;
  PmPolicyBuffer* p = first->next;
  first->next = nullptr;
  while (p != nullptr) {
    // The link is saved before the descriptor that holds it is freed.
    PmPolicyBuffer* next = p->next;
    if (p->data != nullptr) PK_FREE(p->data);
    PK_FREE(p);
    p = next;
  }
}
