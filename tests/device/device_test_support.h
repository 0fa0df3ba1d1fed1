// Helpers of the device-layer tests: the kernel and the device layer's
// global block started once, the output service on the program's own texts
// of the layer's messages, attribute lists built by hand, and the command
// descriptor of a DEFINE or UPDATE DEVCLASS line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "device/pvr_int.h"
#include "library/mm.h"
#include "tests/kernel/source_messages.h"
#include "tests/support/process.h"
#include "tests/support/test_device_type.h"

namespace pvrtest {

inline void LayerUp() {
  outtest::InitKernel();
  if (pvrVars() == nullptr) {
    ASSERT_EQ(pvrInitPart1(0), 0);
  }
}

// Waits until every class has given its mount points back, waking the idle
// thread meanwhile (at most 30 seconds): whether they all were.
inline bool MountPointsReleased() {
  return outtest::PollUntil([] {
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
      if (c->mpCount != 0) {
        pvrVars()->anyIdleMps = 1;
        pkBroadcastCondition(&pvrVars()->idleCond);
        return false;
      }
    return true;
  }, 30000);
}

// Lets no mount point be retained, waits until all are given back, stops
// the idle thread, drops the classes and puts the library vector back.
inline void DeviceLayerDown(pvr::LibraryVector* saved) {
  {
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) c->mountRetention = 0;
    pvrVars()->anyIdleMps = 1;
    pkBroadcastCondition(&pvrVars()->idleCond);
  }
  EXPECT_TRUE(MountPointsReleased());
  pvr::StopIdleThread();
  PvrDestroyDevClasses();
  pvr::SetLibraryVectorForTest(saved);
}

// An attribute list with its own value places.
class Items {
 public:
  Items() : places_(PVR_ATTRIB_ITEMS * PVR_ATTRIB_VALUE_SIZE), items_(PVR_ATTRIB_ITEMS) {
    for (int i = 0; i < PVR_ATTRIB_ITEMS; ++i) items_[i].value = &places_[i * PVR_ATTRIB_VALUE_SIZE];
  }
  Items& Int(int index, int32_t v) { return Put(index, &v, 4); }
  Items& Text(int index, const std::string& t) { return Put(index, t.data(), static_cast<int>(t.size())); }
  DevClassAttrib* data() { return items_.data(); }
  int count() const { return count_; }
  int* countAddress() { return &count_; }
  std::string TextOf(int index) const {
    for (int i = 0; i < count_; ++i)
      if (items_[i].index == index)
        return std::string(reinterpret_cast<const char*>(items_[i].value), static_cast<size_t>(items_[i].length));
    return "<none>";
  }
  int32_t IntOf(int index) const {
    for (int i = 0; i < count_; ++i)
      if (items_[i].index == index && items_[i].length == 4) {
        int32_t v;
        std::memcpy(&v, items_[i].value, 4);
        return v;
      }
    return -12345;
  }
  uint64_t CapacityOf(int index) const {
    for (int i = 0; i < count_; ++i)
      if (items_[i].index == index && items_[i].length == 8) {
        HiLo64 v;
        std::memcpy(&v, items_[i].value, 8);
        return static_cast<uint64_t>(v.hi) << 32 | v.lo;
      }
    return 0;
  }

 private:
  Items& Put(int index, const void* v, int length) {
    items_[count_].index = index;
    items_[count_].length = length;
    std::memcpy(items_[count_].value, v, static_cast<size_t>(length));
    ++count_;
    return *this;
  }
  std::vector<unsigned char> places_;
  std::vector<DevClassAttrib> items_;
  int count_ = 0;
};

// Defines and commits a class: the descriptor, or null.
inline pvrClassDesc* Define(int32_t id, const std::string& name, Items& items) {
  void* desc = nullptr;
  if (pvrDefineDevClass(id, name.c_str(), items.data(), items.count(), &desc) != 0) return nullptr;
  pvrEndDefineDevClass(id, desc, 1);
  return static_cast<pvrClassDesc*>(desc);
}

// A class of the test device type in `library`, with a numeric MOUNTLIMIT
// (or DRIVES).
inline pvrClassDesc* DefineTest(int32_t id, const std::string& name, const std::string& library, int mountLimit) {
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, testdev::kRow).Text(PVR_ATTR_LIBRARY, library);
  items.Int(PVR_ATTR_MOUNTLIMIT, mountLimit);
  return Define(id, name, items);
}

// The classes of the ring of `cls`, by id, ascending.
inline std::vector<int32_t> Ring(pvrClassDesc* cls) {
  pvr::VarsLock lock;
  std::vector<int32_t> ids{cls->classId};
  for (pvrClassDesc* c = cls->compatNext; c != cls; c = c->compatNext) ids.push_back(c->classId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A tokenised DEFINE or UPDATE DEVCLASS line on an output stream.
class Command {
 public:
  explicit Command(const std::string& text) : text_(text) {
    cmd_ = std::make_unique<admCmdDesc>();
    admCmdDesc& c = *cmd_;
    int32_t count = 0;
    admParseCommand(text_.c_str(), static_cast<int32_t>(text_.size()), c.tokenBuffer, c.tokens, c.values, &count,
                    ADM_TOKEN_BUFFER_SIZE);
    c.tokenCount = count;
    c.firstKeyword = 3;
    c.positionalCount = 3;
    std::snprintf(c.commandName, sizeof c.commandName, "%s %s", c.tokens[0], count > 1 ? c.tokens[1] : "");
    c.outputStream = outtest::Open(0, 1);
  }
  ~Command() {
    if (cmd_->outputStream != nullptr) outCloseStream(cmd_->outputStream);
  }
  admCmdDesc* get() { return cmd_.get(); }
  // What the command wrote.
  std::string Output() {
    outFlush(cmd_->outputStream, 0, 0);
    return outtest::ReadCommandOutput(cmd_->outputStream);
  }

 private:
  std::string text_;
  std::unique_ptr<admCmdDesc> cmd_;
};

inline std::vector<outtest::TestMessage> LayerMessages() {
  return srcmsg::WithSourceMessages({132, 2004, 2020, 8329, 8330, 8331, 8332, 8333, 8361, 8362, 8363, 8365, 8366,
                                     8367, 8370, 8376, 8377, 8378, 8379, 8380, 8746, 8779, 8844, 9999});
}

}  // namespace pvrtest
