/*
 * Answers a fake daemon's library requests from volumes and drives held in memory. The constructor
 * registers Answer as the daemon's responder; Answer picks the record layout by the type byte,
 * keeps a copy of the request, applies a matching fault, and otherwise carries out the operation
 * and writes the reply into the same record. Mounts, demounts and volume category changes take
 * effect at once and leave a request id for later completion queries. The other methods set up and
 * read the same state under one mutex, which Answer releases before it runs a mount or demount
 * callback.
 */
#include "tests/support/sim_661x_library.h"

#include <algorithm>
#include <cstring>

namespace zoztest {
namespace {

// Ties a daemon request type to its function code. senseLength and sense are byte offsets into the
// record and differ by type, so a refusal must use the row of its own request.
struct Layout {
  uint8_t type;
  uint32_t function;
  int cc, senseLength, sense;
};
constexpr Layout kLayouts[] = {
    {0x18, Sim661xLibrary::kQuery, 40, 52, 56},      {0x01, Sim661xLibrary::kMount, 28, 40, 44},
    {0x02, Sim661xLibrary::kDemount, 28, 40, 44},    {0x0C, Sim661xLibrary::kSetDevCat, 20, 28, 32},
    {0x03, Sim661xLibrary::kSetVolCat, 28, 44, 48},  {0x21, Sim661xLibrary::kCompletion, 16, 32, 36},
};

const Layout* LayoutOf(uint8_t type) {
  for (const Layout& l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

int32_t Host32(const std::vector<uint8_t>& r, int at) {
  int32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}
uint16_t Host16(const std::vector<uint8_t>& r, int at) {
  uint16_t v;
  std::memcpy(&v, r.data() + at, 2);
  return v;
}
void PutHost32(std::vector<uint8_t>& r, int at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }
void PutBig16(std::vector<uint8_t>& r, int at, uint16_t v) {
  r[at] = static_cast<uint8_t>(v >> 8);
  r[at + 1] = static_cast<uint8_t>(v);
}
void PutBig32(std::vector<uint8_t>& r, int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Strips blanks and NULs from the end, so a field of nothing else gives an empty string, which a
// mount takes as a request by category.
std::string Name(const std::vector<uint8_t>& r, int at, int width) {
  std::string s(reinterpret_cast<const char*>(r.data() + at), static_cast<size_t>(width));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
void PutName(std::vector<uint8_t>& r, int at, int width, const std::string& name) {
  std::memset(r.data() + at, ' ', static_cast<size_t>(width));
  std::memcpy(r.data() + at, name.data(), std::min<size_t>(name.size(), static_cast<size_t>(width)));
}

// Sense data of the library manager's refusals.
const std::vector<uint8_t> kNotInLibrary = {0, 0, 0, 0x66};
const std::vector<uint8_t> kCategoryEmpty = {0, 0, 0, 0x65};

}  // namespace

// The responder holds this object's address, and the destructor calls the daemon to take it out
// again, so the daemon must outlive the simulator.
Sim661xLibrary::Sim661xLibrary(FakeHmzDaemon* daemon) : daemon_(daemon) {
  daemon_->SetResponder([this](uint8_t type, std::vector<uint8_t>& record) { return Answer(type, record); });
}
Sim661xLibrary::~Sim661xLibrary() { daemon_->SetResponder(nullptr); }

void Sim661xLibrary::AddVolume(const std::string& name, uint16_t category, uint8_t attribute, uint8_t flag) {
  std::lock_guard<std::mutex> g(mutex_);
  // A name added again keeps its place in order_ and only gets new values; a second entry would
  // list the volume twice.
  if (volumes_.count(name) == 0) order_.push_back(name);
  volumes_[name] = Volume{category, attribute, flag};
}
void Sim661xLibrary::RemoveVolume(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  // Drives are left alone: one that holds the volume still names it, and a drive query then gives
  // category 0.
  volumes_.erase(name);
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
}
void Sim661xLibrary::AddDrive(int32_t device, const std::string& volume, uint8_t status) {
  std::lock_guard<std::mutex> g(mutex_);
  drives_[device] = Drive{volume, status, 0};
}
void Sim661xLibrary::Fail(const Fault& fault) {
  std::lock_guard<std::mutex> g(mutex_);
  faults_.push_back(fault);
}
void Sim661xLibrary::ClearFaults() {
  std::lock_guard<std::mutex> g(mutex_);
  faults_.clear();
}
void Sim661xLibrary::LibraryState(uint16_t state) {
  std::lock_guard<std::mutex> g(mutex_);
  state_ = state;
}
void Sim661xLibrary::Progress(int times, uint8_t progressState) {
  std::lock_guard<std::mutex> g(mutex_);
  // Used up by the next request that gets an id, which sets it back to 0; progressState_ and
  // result_ stay until set again.
  progressTimes_ = times;
  progressState_ = progressState;
}
void Sim661xLibrary::CompletionResult(int8_t result) {
  std::lock_guard<std::mutex> g(mutex_);
  result_ = result;
}
std::vector<Sim661xLibrary::Request> Sim661xLibrary::Requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}
std::vector<uint32_t> Sim661xLibrary::Functions() {
  std::vector<uint32_t> out;
  // Requests locks and returns a copy. Holding the lock here as well would deadlock, since the
  // mutex is not recursive.
  for (const Request& r : Requests()) out.push_back(r.function);
  return out;
}
int Sim661xLibrary::Count(uint32_t function) {
  int n = 0;
  for (uint32_t f : Functions()) n += f == function ? 1 : 0;
  return n;
}
void Sim661xLibrary::ClearRequests() {
  std::lock_guard<std::mutex> g(mutex_);
  requests_.clear();
}
bool Sim661xLibrary::Has(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  return volumes_.count(name) != 0;
}
uint16_t Sim661xLibrary::CategoryOf(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = volumes_.find(name);
  return it != volumes_.end() ? it->second.category : 0;
}
std::string Sim661xLibrary::InDrive(int32_t device) {
  std::lock_guard<std::mutex> g(mutex_);
  return drives_[device].volume;
}
uint16_t Sim661xLibrary::DeviceCategory(int32_t device) {
  std::lock_guard<std::mutex> g(mutex_);
  return drives_[device].category;
}
std::vector<std::string> Sim661xLibrary::InCategory(uint16_t category) {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  for (const std::string& n : order_)
    if (volumes_[n].category == category) out.push_back(n);
  return out;
}

int32_t Sim661xLibrary::Answer(uint8_t type, std::vector<uint8_t>& r) {
  const Layout* l = LayoutOf(type);
  // 64 bytes cover the request fields read below and four sense bytes at the highest offset, 56. A
  // shorter record or an unknown type is answered 0 and not logged.
  if (l == nullptr || r.size() < 64) return 0;
  std::function<void()> after;
  int32_t rc = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back(Request{l->function, r});
    // Writes the sense and sets rc. Callers return right after it, so a refused operation gets no
    // request id and runs no callback.
    auto refuse = [&](const std::vector<uint8_t>& sense, int32_t cc) {
      PutHost32(r, l->senseLength, static_cast<int32_t>(sense.size()));
      if (!sense.empty()) std::memcpy(r.data() + l->sense, sense.data(), sense.size());
      rc = cc;
    };
    // The earliest matching fault with a count left wins. With a count of 2, two matching requests
    // fail and the third is carried out; the spent entry stays but is passed over.
    for (Fault& f : faults_) {
      if (f.function != l->function || f.count <= 0) continue;
      if (f.function == kQuery && f.queryType != 0 && static_cast<uint32_t>(Host32(r, 16)) != f.queryType) continue;
      --f.count;
      refuse(f.sense, f.completionCode);
      return rc;
    }
    auto newRequest = [&](int at) {
      const int32_t id = nextRequest_++;
      pendingProgress_[id] = progressTimes_;
      results_[id] = result_;
      progressTimes_ = 0;
      PutHost32(r, at, id);
    };
    switch (l->function) {
      case kMount: {
        const int32_t device = Host32(r, 8);
        const uint16_t source = Host16(r, 18);
        std::string name = Name(r, 20, 8);
        if (name.empty()) {
          std::vector<std::string> candidates;
          for (const std::string& n : order_)
            if (volumes_[n].category == source) candidates.push_back(n);
          if (candidates.empty()) {
            refuse(kCategoryEmpty, 1);
            return rc;
          }
          // The cursor goes round the volumes in the order they were added: with three, 0, 1, 2,
          // then 0 again. The modulo on reading is needed because the category may have shrunk:
          // cursor 2 with two volumes left gives 2 % 2 = 0, the first.
          size_t& c = cursor_[source];
          name = candidates[c % candidates.size()];
          c = (c + 1) % candidates.size();
        } else if (volumes_.count(name) == 0) {
          refuse(kNotInLibrary, 1);
          return rc;
        }
        drives_[device].volume = name;
        newRequest(36);
        // Captured by value, since it runs after these locals are gone and the lock is released;
        // onMount can then call the simulator without a deadlock.
        after = [this, device, name] {
          if (onMount) onMount(device, name);
        };
        break;
      }
      case kDemount: {
        const int32_t device = Host32(r, 8);
        drives_[device].volume.clear();
        newRequest(36);
        after = [this, device] {
          if (onDemount) onDemount(device);
        };
        break;
      }
      case kSetVolCat: {
        const std::string name = Name(r, 20, 8);
        auto it = volumes_.find(name);
        if (it == volumes_.end()) {
          refuse(kNotInLibrary, 1);
          return rc;
        }
        const uint16_t target = Host16(r, 16);
        // These two targets take the volume out of the library instead of changing its category;
        // the request still gets an id to query.
        if (target == 0xFF10 || target == 0xFF11) {
          volumes_.erase(it);
          order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
        } else {
          it->second.category = target;
        }
        newRequest(36);
        break;
      }
      case kSetDevCat: drives_[Host32(r, 8)].category = Host16(r, 16); break;
      case kCompletion: {
        const int32_t id = Host32(r, 12);
        auto it = pendingProgress_.find(id);
        if (it == pendingProgress_.end()) {
          refuse({0, 0, 0, 0x27}, 1);
          return rc;
        }
        // After Progress(2) the first two queries for the id say in progress and the third
        // completes. The entry is kept, so a further query gives the same result.
        if (it->second > 0) {
          it->second -= 1;
          r[68] = 0;
          r[69] = progressState_;
        } else {
          r[68] = 1;
          r[70] = static_cast<uint8_t>(results_[id]);
        }
        break;
      }
      case kQuery: {
        const int32_t kind = Host32(r, 16);
        if (kind == 1) {
          auto it = volumes_.find(Name(r, 32, 8));
          if (it == volumes_.end()) {
            refuse(kNotInLibrary, 1);
            return rc;
          }
          r[90] = it->second.attribute;
          PutBig16(r, 97, it->second.category);
        } else if (kind == 2) {
          PutBig16(r, 89, state_);
        } else if (kind == 5) {
          const uint16_t category = Host16(r, 20);
          const int32_t sequence = Host32(r, 12);
          std::vector<std::string> in;
          for (const std::string& n : order_)
            if (volumes_[n].category == category) in.push_back(n);
          int put = 0;
          // sequence is the index to start from. 250 volumes come as 100, 100 and 50 entries, with
          // next sequences 100, 200 and 250.
          for (size_t i = static_cast<size_t>(sequence); i < in.size() && put < 100; ++i, ++put) {
            const int at = 98 + put * 10;
            const Volume& v = volumes_[in[i]];
            PutBig16(r, at, v.category);
            PutName(r, at + 2, 6, in[i]);
            r[at + 8] = v.flag;
            r[at + 9] = v.attribute;
          }
          // A blank name ends a short list. A full one has no room for it: entry 100 would begin
          // at 98 + 1000 = 1098, where the next sequence goes.
          if (put < 100) PutName(r, 98 + put * 10 + 2, 6, "");
          PutBig32(r, 1098, static_cast<uint32_t>(sequence + put));
        } else if (kind == 6) {
          const Drive& d = drives_[Host32(r, 8)];
          PutName(r, 90, 6, d.volume);
          auto it = volumes_.find(d.volume);
          PutBig16(r, 96, it != volumes_.end() ? it->second.category : 0);
          r[100] = d.status;
        }
        break;
      }
      default: break;
    }
  }
  if (after) after();
  return rc;
}

}  // namespace zoztest
