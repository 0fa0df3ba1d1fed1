/*
 * Answers adapter library calls from the adapters, ports and devices that a test lists in an
 * instance. The constructor makes the instance `current` and fills its table with plain functions,
 * which reach the lists back through F(); so an instance must live as long as the table is called.
 * A handle is the adapter's index plus one, which leaves 0 for a failed open. The lists are read
 * without a lock, so a test fills them before another thread starts a discovery. The mutex guards
 * the recorded mapping rooms, and the load and open states are atomics.
 */
#include "tests/support/fake_hba_library.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace zoztest {

FakeHbaLibrary* FakeHbaLibrary::current = nullptr;

namespace {

FakeHbaLibrary* F() { return FakeHbaLibrary::current; }

// With two adapters, handles 1 and 2 give entries 0 and 1; handles 0 and 3 give null, which the
// callers turn into HBA_STATUS_ERROR.
const FakeHbaAdapter* AdapterOf(uint32_t handle) {
  if (F() == nullptr || handle == 0 || handle > F()->adapters.size()) return nullptr;
  return &F()->adapters[handle - 1];
}

uint32_t Load() {
  // Raised before the wait, so a test can poll Loading() and then act while the discovery stands
  // here. The wait is 6000 steps of 10 ms; when it runs out, the load succeeds just as after a
  // release.
  F()->loading_ = true;
  for (int i = 0; i < 6000 && F()->hold_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  F()->loading_ = false;
  return HBA_STATUS_OK;
}
uint32_t Free() { return HBA_STATUS_OK; }
uint32_t Count() { return static_cast<uint32_t>(F()->adapters.size()); }
uint32_t Name(uint32_t index, char* name) {
  if (index >= F()->adapters.size()) return HBA_STATUS_ERROR;
  // The caller's buffer must have room for 256 bytes, the terminator included; a longer name is
  // cut.
  std::snprintf(name, 256, "%s", F()->adapters[index].name.c_str());
  return HBA_STATUS_OK;
}
// An adapter with failOpen is passed over, so a later one of the same name can still open. A
// failed open returns 0 and is not counted.
uint32_t Open(const char* name) {
  for (size_t i = 0; i < F()->adapters.size(); ++i)
    if (F()->adapters[i].name == name && !F()->adapters[i].failOpen) {
      F()->open_ += 1;
      return static_cast<uint32_t>(i + 1);
    }
  return 0;
}
// The handle is not looked at: OpenAdapters() is back at 0 when closes and successful opens match
// in number.
void Close(uint32_t) { F()->open_ -= 1; }
uint32_t Attributes(uint32_t handle, HbaAdapterAttributes* a) {
  const FakeHbaAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr) return HBA_STATUS_ERROR;
  a->NumberOfPorts = static_cast<uint32_t>(adapter->ports.size());
  return HBA_STATUS_OK;
}
uint32_t PortAttributes(uint32_t handle, uint32_t index, HbaPortAttributes* p) {
  const FakeHbaAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr || index >= adapter->ports.size()) return HBA_STATUS_ERROR;
  const FakeHbaPort& port = adapter->ports[index];
  if (port.failAttributes) return HBA_STATUS_ERROR;
  std::snprintf(p->OSDeviceName, sizeof p->OSDeviceName, "%s", port.osDeviceName.c_str());
  // A count set by the test may differ from the devices listed, which lets a port claim more or
  // fewer than the mapping returns.
  p->NumberofDiscoveredPorts =
      port.reportedPorts >= 0 ? static_cast<uint32_t>(port.reportedPorts) : static_cast<uint32_t>(port.devices.size());
  return HBA_STATUS_OK;
}
// The ports of an adapter are asked one after another; the mapping is of
// the adapter's devices on all its ports, as an adapter reports it.
uint32_t Mapping(uint32_t handle, HbaFcpTargetMapping* m, uint32_t room) {
  const FakeHbaAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr) return HBA_STATUS_ERROR;
  {
    // Noted before any answer is chosen, so calls that end in HBA_STATUS_MORE_DATA show up in
    // MappingRooms() too.
    std::lock_guard<std::mutex> g(F()->mutex);
    F()->rooms.push_back(room);
  }
  std::vector<FakeHbaDevice> all;
  bool unchanged = false;
  for (const FakeHbaPort& p : adapter->ports) {
    all.insert(all.end(), p.devices.begin(), p.devices.end());
    unchanged = unchanged || p.moreDataUnchanged;
  }
  // One such port is enough for the whole adapter. The count equals the room given and no entry is
  // written, so a caller that sizes its next try by the count gets no further.
  if (unchanged) {
    m->NumberOfEntries = room;
    return HBA_STATUS_MORE_DATA;
  }
  // The count is the full number even when the room is smaller: 3 devices with room for 2 fill two
  // entries, report 3 and return HBA_STATUS_MORE_DATA, so the caller can ask again with room for
  // 3.
  m->NumberOfEntries = static_cast<uint32_t>(all.size());
  for (uint32_t i = 0; i < all.size() && i < room; ++i) {
    HbaFcpMappingEntry& e = m->entry[i];
    std::memset(&e, 0, sizeof e);
    e.scsiBus = all[i].bus;
    e.scsiTarget = all[i].target;
    e.osLun = all[i].osLun;
    e.fcId = all[i].fcId;
    e.nodeWwn = all[i].nodeWwn;
    e.portWwn = all[i].portWwn;
    // LUN 5 becomes 0x500. Inquiry compares with the same shift, so the two must change together.
    e.fcpLun = static_cast<uint64_t>(all[i].osLun) << 8;
  }
  return all.size() > room ? HBA_STATUS_MORE_DATA : HBA_STATUS_OK;
}
uint32_t Inquiry(uint32_t handle, HbaWwn wwn, uint64_t fcpLun, uint8_t evpd, uint32_t page, void* response,
                 uint32_t size, void*, uint32_t) {
  const FakeHbaAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr) return HBA_STATUS_ERROR;
  for (const FakeHbaPort& p : adapter->ports)
    for (const FakeHbaDevice& d : p.devices) {
      // A device is found by port name and LUN on whichever port lists it; the first match decides
      // the answer.
      if (std::memcmp(d.portWwn.wwn, wwn.wwn, 8) != 0 || (static_cast<uint64_t>(d.osLun) << 8) != fcpLun) continue;
      auto* r = static_cast<uint8_t*>(response);
      std::memset(r, 0, size);
      if (evpd == 0) {
        if (d.failInquiry) return HBA_STATUS_ERROR;
        r[0] = d.deviceType;
        // Vendor takes bytes 8-15 and product bytes 16-31, padded with spaces and without a
        // terminator. A vendor of 3 letters is followed by 5 spaces; longer texts are cut to their
        // field.
        std::memset(r + 8, ' ', 24);
        std::memcpy(r + 8, d.vendor.data(), d.vendor.size() < 8 ? d.vendor.size() : 8);
        std::memcpy(r + 16, d.product.data(), d.product.size() < 16 ? d.product.size() : 16);
        return HBA_STATUS_OK;
      }
      if (page != 0x80 || d.failSerial) return HBA_STATUS_ERROR;
      r[1] = 0x80;
      // The length byte can disagree with the text copied behind it, so a test can see how a
      // reader treats a wrong length.
      r[3] = static_cast<uint8_t>(d.serialLength >= 0 ? d.serialLength : static_cast<int>(d.serial.size()));
      std::memcpy(r + 4, d.serial.data(), d.serial.size() < size - 4 ? d.serial.size() : size - 4);
      return HBA_STATUS_OK;
    }
  return HBA_STATUS_ERROR;
}

// The LUNs of a target: the devices of the adapter with that port name.
uint32_t ReportLuns(uint32_t handle, HbaWwn wwn, void* response, uint32_t size, void*, uint32_t) {
  const FakeHbaAdapter* adapter = AdapterOf(handle);
  if (adapter == nullptr || size < 8) return HBA_STATUS_ERROR;
  uint32_t count = 0;
  for (const FakeHbaPort& p : adapter->ports)
    for (const FakeHbaDevice& d : p.devices)
      if (std::memcmp(d.portWwn.wwn, wwn.wwn, 8) == 0) ++count;
  // A port name that no device carries is an error, not an empty list.
  if (count == 0) return HBA_STATUS_ERROR;
  auto* r = static_cast<uint8_t*>(response);
  std::memset(r, 0, size);
  // The length counts 8 bytes a LUN, high byte first: 3 devices give 24 in byte 3. The entries
  // behind the 8-byte header stay zero, so a caller learns the number of LUNs here, not their
  // values.
  const uint32_t length = count * 8;
  r[2] = static_cast<uint8_t>(length >> 8);
  r[3] = static_cast<uint8_t>(length);
  return HBA_STATUS_OK;
}

}  // namespace

FakeHbaLibrary::FakeHbaLibrary() {
  current = this;
  // Entries that are not set here stay null. The cast drops the signature, so the caller must cast
  // each entry back to the right function type.
  table_[HBA_FN_LOADLIBRARY] = reinterpret_cast<void*>(&Load);
  table_[HBA_FN_FREELIBRARY] = reinterpret_cast<void*>(&Free);
  table_[HBA_FN_GETNUMBEROFADAPTERS] = reinterpret_cast<void*>(&Count);
  table_[HBA_FN_GETADAPTERNAME] = reinterpret_cast<void*>(&Name);
  table_[HBA_FN_OPENADAPTER] = reinterpret_cast<void*>(&Open);
  table_[HBA_FN_CLOSEADAPTER] = reinterpret_cast<void*>(&Close);
  table_[HBA_FN_GETADAPTERATTRIBUTES] = reinterpret_cast<void*>(&Attributes);
  table_[HBA_FN_GETADAPTERPORTATTRIBUTES] = reinterpret_cast<void*>(&PortAttributes);
  table_[HBA_FN_GETFCPTARGETMAPPING] = reinterpret_cast<void*>(&Mapping);
  table_[HBA_FN_SENDSCSIINQUIRY] = reinterpret_cast<void*>(&Inquiry);
  table_[HBA_FN_SENDREPORTLUNS] = reinterpret_cast<void*>(&ReportLuns);
}

FakeHbaLibrary::~FakeHbaLibrary() {
  // A later instance may have taken over `current`; then it is left alone.
  if (current == this) current = nullptr;
}

std::vector<uint32_t> FakeHbaLibrary::MappingRooms() {
  std::lock_guard<std::mutex> g(mutex);
  return rooms;
}

HbaWwn Wwn(uint64_t value) {
  HbaWwn w{};
  // The highest byte goes first: 0x0102030405060708 gives wwn[0] = 1 and wwn[7] = 8.
  for (int i = 0; i < 8; ++i) w.wwn[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return w;
}

}  // namespace zoztest
