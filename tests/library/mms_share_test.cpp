// The library-sharing conversation over a loopback TCP socket pair: the
// library client's requests on one session, the library manager's verb loop
// and handlers on the other, the manager's device-layer services played by
// a recording double (ManagerServicesDoubleForTest: those services belong to
// the device layer). Where an answer or a request must be one that neither
// side ever sends (a text outside its verb, answers out of order, a
// connection cut mid-answer), the project's verb client plays the other side.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "library/mms_share_int.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/verb_client.h"
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;
using zoztest::VerbClient;

// Polls `done` every millisecond for at most `limitMs` milliseconds.
template <typename F>
bool WaitFor(F done, int limitMs) {
  // The deadline is looked at only after done() has said no, so a condition that already holds
  // succeeds even with a limit of 0, and the condition is tested again after each pause before
  // time can run out.
  int64_t end = pkMonotonicMs() + limitMs;
  while (!done()) {
    if (pkMonotonicMs() > end) return false;
    pkDelayThread(1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sessions over sockets
// ---------------------------------------------------------------------------

int FdSend(void* handle, const void* bytes, int32_t length) {
  // The handle is the descriptor number itself cast to a pointer, as NewSession packs it, so there
  // is nothing behind it to dereference or free.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  return zoztest::SendAll(fd, bytes, length);
}
int FdRecv(void* handle, void* buffer, int32_t length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  return zoztest::RecvAll(fd, buffer, length);
}
// FdSend hands its bytes straight to the socket and keeps no buffer, so a flush has nothing left
// to push out and reports success.
int FdFlush(void*) { return 0; }
// shutdown() rather than close(): a thread blocked in a receive on this socket wakes up, while the
// descriptor number stays taken and cannot be reused under it.
void FdAbort(void* handle) { shutdown(static_cast<int>(reinterpret_cast<intptr_t>(handle)), SHUT_RDWR); }
const char* FdMethod(void*) { return "Tcp/Ip"; }

// Builds just enough of a signed-on server session for the verb layer to run over `fd`. The
// partner name matters on the manager's side: the handlers pass it to the services as the client.
SessionDescriptor* NewSession(int fd, uint32_t number, const char* partner) {
  // calloc leaves the fields not set below zero or null. The struct comes from calloc and its two
  // buffers from PK_ALLOC, so FreeSession has to release each with the matching call.
  auto* s = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  std::memcpy(s->eyeCatcher, "SESSDESC", 8);
  s->sessType = 16;
  s->sessNum = number;
  s->state = SESS_STATE_RUNNING;
  s->dataPending = -1;
  s->crcMode = SM_CRC_NO;
  s->clientKind = SM_CLIENT_SERVER;
  std::snprintf(s->nodeName, sizeof(s->nodeName), "%s", partner);
  s->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s->verbBufSize = 512;
  s->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s->pushBufSize = 512;
  // The members are filled by position: the handle that the callbacks receive, then after one null
  // the send, receive, flush, abort and method functions. The order has to follow the declaration
  // of CommMethodVector.
  s->comm = CommMethodVector{reinterpret_cast<void*>(static_cast<intptr_t>(fd)), nullptr, FdSend, FdRecv, FdFlush,
                             FdAbort, FdMethod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr};
  return s;
}
// Takes null, because TearDown passes sessions that a given test may never have created. The
// socket is not closed here.
void FreeSession(SessionDescriptor* s) {
  if (s == nullptr) return;
  PK_FREE(s->verbBufPtr);
  PK_FREE(s->pushBufPtr);
  std::free(s);
}

// ---------------------------------------------------------------------------
// The manager's services: a recording double
// ---------------------------------------------------------------------------

struct ManagerServicesDoubleForTest {
  // Guards `calls`, which the manager's thread appends to and the test's thread reads through
  // Calls(). The settings below are changed by the tests between requests.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Two services do not follow this value: deleteVolume answers deleteRc and getLibraryDevClasses
  // answers 0. That lets a release pass its owner check and still fail at a later step.
  int rc = 0;                          // what every service answers
  bool describe = true;                // querySharedLibrary gives a description
  std::vector<std::string> volumes;    // querySharedLibVols: name, owner, ...
  int deleteRc = 0;
  // The array handed out has room for one id, so the count may be 0 (no array at all) or 1.
  int classCount = 1;
  std::string chosenVolume = "VOL001";
  std::string assignedDrive = "DRIVE1";
  std::string deviceFile = "/dev/rmt1";
  // More than 0 makes the mount service call smPollSharedMount that many times before it answers,
  // which is how a test gets a mount that waits.
  int keepAlives = 0;                  // sent from inside the mount
  std::vector<std::string> driveList;  // what the mount received
  int pathExists = 1;
  void Call(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(text);
  }
};
// The services are lambdas without captures, so that they convert to plain function pointers, and
// they reach the double through this global. It is cleared in TearDown after the manager's thread
// has been joined.
ManagerServicesDoubleForTest* gDouble = nullptr;

// Building a std::string from a null pointer is undefined, so a null argument is recorded as
// visible text instead.
std::string S(const char* text) { return text != nullptr ? text : "(null)"; }

// Each service first records its name and arguments as one line of text and then answers from the
// settings, so a call that is refused still shows up in the record.
mm::share::ManagerServices DoubleServices() {
  mm::share::ManagerServices v{};
  v.querySharedLibrary = [](const char* library, SmLibDesc** out) {
    gDouble->Call("query " + S(library));
    *out = nullptr;
    // With rc 0 and `describe` off the service reports success but gives no description, the
    // "querylib-none" case, which the client has to see as 4.
    if (gDouble->rc != 0 || !gDouble->describe) return gDouble->rc;
    auto* lib = static_cast<SmLibDesc*>(PK_ALLOC(sizeof(SmLibDesc)));
    std::memset(lib, 0, sizeof(*lib));
    std::snprintf(lib->name, sizeof(lib->name), "%s", library);
    std::snprintf(lib->type, sizeof(lib->type), "FILE");
    // `link` points at the place where the next drive belongs, first the list head and then the
    // `next` of the drive just added. This keeps DRIVE1 ahead of DRIVE2, and the zeroed last drive
    // ends the list.
    SmDriveDesc** link = &lib->drives;
    for (int i = 1; i <= 2; ++i) {
      auto* d = static_cast<SmDriveDesc*>(PK_ALLOC(sizeof(SmDriveDesc)));
      std::memset(d, 0, sizeof(*d));
      std::snprintf(d->name, sizeof(d->name), "DRIVE%d", i);
      // The second drive gets an empty format and so an empty attr1, while attr3 is filled for
      // both. A reader that mishandles an absent text would then show the wrong attr3.
      std::snprintf(d->attr1, sizeof(d->attr1), i == 1 ? "/dev/rmt%d" : "", i);
      std::snprintf(d->attr3, sizeof(d->attr3), "third%d", i);
      d->online = i == 1;
      // Gives 257 and 258, values above 255, so an element number squeezed into one byte would be
      // noticed.
      d->element = static_cast<uint16_t>(256 + i);
      *link = d;
      link = &d->next;
    }
    *out = lib;
    return 0;
  };
  v.querySharedLibVols = [](const char* library, const char* volume, slist* list) {
    gDouble->Call("vols " + S(library) + " " + S(volume));
    *list = nullptr;
    // AddString takes the list so far, null at the start, and returns the list to go on with, so
    // the result has to be stored back each time. With no volumes the list stays null.
    for (const std::string& t : gDouble->volumes) *list = AddString(t.c_str(), *list);
    return gDouble->rc;
  };
  v.acquireSharedLibVol = [](const char* l, const char* vol, const char* c) {
    gDouble->Call("acquire " + S(l) + " " + S(vol) + " " + S(c));
    return gDouble->rc;
  };
  v.checkSharedLibVolOwner = [](const char* l, const char* vol, const char* o) {
    gDouble->Call("owner " + S(l) + " " + S(vol) + " " + S(o));
    return gDouble->rc;
  };
  v.getLibraryDevClasses = [](const char* l, int* count, int32_t** ids) {
    gDouble->Call("classes " + S(l));
    *count = gDouble->classCount;
    *ids = nullptr;
    // The single id, 7, is what the delete call must then name, as in "delete 7 VOL1". With a
    // count of 0 the pointer stays null.
    if (*count > 0) {
      *ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
      (*ids)[0] = 7;
    }
    return 0;
  };
  v.deleteVolume = [](int32_t id, const char* vol, int32_t length) {
    // The name comes with its length, so the text is cut by that length rather than by a
    // terminator.
    gDouble->Call("delete " + std::to_string(id) + " " + std::string(vol, static_cast<size_t>(length)));
    return gDouble->deleteRc;
  };
  v.mountSharedLibVol = [](const char* l, char* vol, const char* c, int twoSided, int side, int mode,
                           int32_t attr, int use, slist drives, char* driveName, const char* db, uint32_t low,
                           uint32_t high, uint32_t saved, uint32_t mpValue, int devType, SessionDescriptor* session,
                           char* deviceFile, const char* cls) {
    // Recorded before the outputs are filled in, so the brackets hold the volume that was asked
    // for: "[]" for a scratch mount, even though VOL001 is chosen further down.
    gDouble->Call("mount " + S(l) + " [" + S(vol) + "] " + S(c) + " " + std::to_string(twoSided) + " " +
                  std::to_string(side) + " " + std::to_string(mode) + " " + std::to_string(attr) + " " +
                  std::to_string(use) + " " + S(db) + " " + std::to_string(low) + " " + std::to_string(high) +
                  " " + std::to_string(saved) + " " + std::to_string(mpValue) + " " + std::to_string(devType) +
                  " " + S(cls));
    // The names are copied out of the request's list, and the previous mount's names are dropped
    // first. A null list, for a mount that names no drive, leaves the copy empty.
    gDouble->driveList.clear();
    for (int i = 0; drives != nullptr && drives[i] != nullptr; ++i) gDouble->driveList.push_back(drives[i]);
    // The keep-alives go out on the session that carries the request, from inside its handler and
    // ahead of the answer, also when the mount is about to fail.
    for (int i = 0; i < gDouble->keepAlives; ++i) smPollSharedMount(session);
    if (gDouble->rc != 0) return gDouble->rc;
    // Only an empty name is replaced: "" becomes VOL001, while PRIV01 comes back as PRIV01.
    if (vol[0] == '\0') std::snprintf(vol, MMS_VOLNAME_SIZE, "%s", gDouble->chosenVolume.c_str());
    // The outputs are bare pointers, so sizeof cannot give their room. The 31 here and the 65
    // below are the sizes of the tests' own drive and device buffers, terminators included.
    std::snprintf(driveName, 31, "%s", gDouble->assignedDrive.c_str());
    std::snprintf(deviceFile, 65, "%s", gDouble->deviceFile.c_str());
    return 0;
  };
  v.dismountSharedLibVol = [](const char* l, const char* vol, const char* d, const char* c) {
    gDouble->Call("dismount " + S(l) + " " + S(vol) + " " + S(d) + " " + S(c));
    return gDouble->rc;
  };
  v.freeSharedLibDrives = [](const char* l, const char* c) {
    gDouble->Call("free " + S(l) + " " + S(c));
    return gDouble->rc;
  };
  v.confirmSharedDriveOwner = [](const char* l, const char* d, const char* c) {
    gDouble->Call("confirm " + S(l) + " " + S(d) + " " + S(c));
    return gDouble->rc;
  };
  v.checkoutSharedLibVol = [](const char* l, const char* vol, int a, int b, int c, int d) {
    // The four numbers are joined without blanks, so 1, 0, 1, 0 is recorded as "1010".
    gDouble->Call("checkout " + S(l) + " " + S(vol) + " " + std::to_string(a) + std::to_string(b) +
                  std::to_string(c) + std::to_string(d));
    return gDouble->rc;
  };
  v.changeSharedMpStatus = [](const char* l, const char* d, const char* vol, int32_t retention, int reuse,
                              int status, const char* c) {
    gDouble->Call("status " + S(l) + " " + S(d) + " " + S(vol) + " " + std::to_string(retention) + " " +
                  std::to_string(reuse) + " " + std::to_string(status) + " " + S(c));
    return gDouble->rc;
  };
  // `exists` is filled in even when rc is a failure, so a test can check that the client does not
  // take over a value that came with an error.
  v.testAnyDrivePath = [](tmTxnDesc*, const char* source, const char* l, int* exists) {
    gDouble->Call("path " + S(source) + " " + S(l));
    *exists = gDouble->pathExists;
    return gDouble->rc;
  };
  // Has to be the same name as kManager: a release whose owner is this name is accepted, while one
  // that names OTHERSRV is refused.
  v.ownServerName = []() { return std::string("MGR1"); };
  return v;
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

constexpr const char* kPartner = "AGENT1";
// The name of the client's partner. In the raw tests it also serves as an owner the manager
// accepts, since it equals what ownServerName answers.
constexpr const char* kManager = "MGR1";

// Holds both ends of one conversation. A test picks one of the Connect functions, or builds the
// manager's session itself. The fixture owns the sessions and frees them only after the manager's
// loop has ended.
class LibrarySharing : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so the failure has to
    // be looked for here before going on.
    if (HasFatalFailure()) return;
    gDouble = &double_;
    mm::share::ManagerServices v = DoubleServices();
    mm::share::SetServicesForTest(&v);
    // The session anchor is swapped for one that belongs to the fixture, because smPollSharedMount
    // sends nothing to a session it does not find in the table. The previous anchor comes back in
    // TearDown.
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    anchor_ = SmAnchor{};
    pkCreateMutex(&anchor_.mutex);
    pkCreateCondition(&anchor_.abortDoneCond);
    anchor_.sessTable = table_;
    pkSetAnchor(ANCHOR_SESSION, &anchor_);
  }
  void TearDown() override {
    // Has to come first: the manager's thread uses the sessions, the anchor and the double, all of
    // which are taken apart below.
    StopManager();
    if (client_ != nullptr) {
      FreeSession(client_->session);
      std::free(client_);
    }
    FreeSession(clientSession_);
    FreeSession(manager_);
    // The previous anchor is back in place before the mutex and condition of this one are
    // destroyed, so no lookup can find an anchor whose mutex is gone.
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    pkDestroyCondition(&anchor_.abortDoneCond);
    pkDestroyMutex(&anchor_.mutex);
    mm::share::SetServicesForTest(nullptr);
    gDouble = nullptr;
    mmstest::MmsFixture::TearDown();
  }

  // The manager's loop on a thread of its own over one end of a pair.
  void StartManager(int fd) {
    // The two ends get different session numbers, 0x20002 here and 0x10001 on the client's side.
    manager_ = NewSession(fd, 0x20002, kPartner);
    managerFd_ = fd;
    // The session is entered in the table before the thread starts, so the loop can send
    // keep-alives from its first request on, and no lock is needed yet.
    table_[0] = manager_;
    anchor_.sessCount = 1;
    managerThread_ = std::thread([this] {
      SmLibraryServerSession(manager_);
      // The session's end closes its connection.
      shutdown(managerFd_, SHUT_RDWR);
      // Set last, so whoever sees it true knows that the loop has returned and its connection is
      // shut down.
      managerDone_.store(true);
    });
  }
  void StopManager() {
    // Nothing to stop when the test played the manager by hand or called a handler directly, since
    // no thread was started then.
    if (!managerThread_.joinable()) return;
    if (!managerDone_.load()) {
      // The sign-off goes out on whichever end the test holds, the client session or the raw verb
      // client. A loop that has already ended is not written to.
      if (client_ != nullptr && client_->session != nullptr) {
        // The same four bytes as ShortVerb(20) in the raw case: the length 4 in two bytes, the
        // verb 20 and the 0xA5 mark.
        unsigned char signOff[4] = {0, 4, 20, 0xA5};
        SmSendVerb(client_->session, signOff);
      } else if (raw_ != nullptr) {
        raw_->Send(zoztest::ShortVerb(20));
      }
      // A loop still inside a handler ends when its connection does.
      if (!WaitFor([&] { return managerDone_.load(); }, 20000)) shutdown(managerFd_, SHUT_RDWR);
    }
    // The table is emptied only after the join, so the running loop does not lose its session from
    // under it.
    managerThread_.join();
    pkAcquireMutex(&anchor_.mutex);
    anchor_.sessCount = 0;
    pkReleaseMutex(&anchor_.mutex);
  }

  // Client functions against the manager's loop.
  void Connect() {
    int a = -1, b = -1;
    // The assertion returns from this function only. A caller that has more to do after a failed
    // connection has to check for it itself.
    ASSERT_TRUE(zoztest::SocketPair(&a, &b));
    StartManager(a);
    // Allocated with calloc because TearDown releases it with free; its session is released
    // separately through FreeSession.
    client_ = static_cast<SmServSess*>(std::calloc(1, sizeof(SmServSess)));
    client_->session = NewSession(b, 0x10001, kManager);
    std::snprintf(client_->targetName, sizeof(client_->targetName), "%s", kManager);
  }
  // Raw verbs against the manager's loop.
  void ConnectRawClient() {
    int a = -1, b = -1;
    ASSERT_TRUE(zoztest::SocketPair(&a, &b));
    StartManager(a);
    raw_ = std::make_unique<VerbClient>(b);
  }
  // Client functions against scripted answers.
  void ConnectRawManager() {
    int a = -1, b = -1;
    ASSERT_TRUE(zoztest::SocketPair(&a, &b));
    // No manager thread runs here and manager_ stays null. Whatever the client function reads is
    // what the test sends through raw_, so the sending has to happen on another thread while the
    // client waits.
    client_ = static_cast<SmServSess*>(std::calloc(1, sizeof(SmServSess)));
    client_->session = NewSession(a, 0x10001, kManager);
    std::snprintf(client_->targetName, sizeof(client_->targetName), "%s", kManager);
    raw_ = std::make_unique<VerbClient>(b);
  }

  // Returns a copy made under the lock, so the caller can walk through it while the manager's
  // thread goes on recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(double_.mutex);
    return double_.calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(double_.mutex);
    double_.calls.clear();
  }
  // The number is the total since the start of the test, not since the last call. Tests therefore
  // compare growing totals, or subtract an earlier count.
  int Count(int number) {
    int n = 0;
    for (int m : opttest::MessageNumbers(Console())) n += m == number;
    return n;
  }

  ManagerServicesDoubleForTest double_;
  SmAnchor anchor_{};
  SessionDescriptor* table_[4] = {};
  void* savedAnchor_ = nullptr;
  SessionDescriptor* manager_ = nullptr;
  SessionDescriptor* clientSession_ = nullptr;
  int managerFd_ = -1;
  SmServSess* client_ = nullptr;
  std::unique_ptr<VerbClient> raw_;
  std::thread managerThread_;
  std::atomic<bool> managerDone_{false};
};

// A request verb as the client builds it, for raw sends.
Bytes Request(uint32_t code, int area, const std::vector<std::pair<int, std::string>>& texts) {
  // `area` is the size of the verb's fixed part, and each text is given by the offset of its pair
  // there. Bytes such as the level at 12 are not set here; a test that needs one writes it into
  // the result.
  mm::share::VerbBuilder b(code, area);
  // The maximum is set far above any text used here, so that nothing is cut.
  for (const auto& t : texts) b.Text(t.first, t.second.c_str(), 10000);
  unsigned char* v = b.Finish();
  // The four bytes at offset 8 hold the whole length, fixed part and texts. The bytes are copied
  // while the builder is still in scope.
  return Bytes(v, v + GetFour(v + 8));
}

// The terminator a raw client receives: {outcome, reason}, or {-1, -1}.
std::pair<int, int> EndOf(const std::optional<zoztest::Verb>& v) {
  // Verb 19 is the terminator, with the outcome in byte 4 and the reason in byte 5. No verb,
  // another verb or a short one gives {-1, -1}, which equals none of the expected pairs.
  if (!v || v->code() != 19 || v->bytes.size() < 6) return {-1, -1};
  return {v->bytes[4], v->bytes[5]};
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST(LibrarySharingVerbs, TextsFollowEachOtherAndAreCutToTheirMaximum) {
  // A text is stored as a pair in the fixed part, two bytes of offset and two of length, and its
  // characters follow that part. Offsets count from the end of the fixed part, here from byte 70.
  mm::share::VerbBuilder b(0x6700, 70);
  b.Byte(12, 1);
  b.Text(13, "LIB1", 30);
  b.Text(17, "", 4096);
  b.Text(21, std::string(40, 'D').c_str(), 30);
  unsigned char* v = b.Finish();
  // A zero length in the first two bytes goes with the long header: the real code is in the four
  // bytes at 4 and the whole length in the four bytes at 8.
  EXPECT_EQ(GetTwo(v), 0u);
  EXPECT_EQ(v[2], 8);
  EXPECT_EQ(v[3], 0xA5);
  EXPECT_EQ(GetFour(v + 4), 0x6700u);
  // 70 bytes of fixed part, 4 for "LIB1", none for the empty text and 30 for the forty D's cut to
  // their maximum: 104 in all.
  EXPECT_EQ(GetFour(v + 8), 70u + 4 + 30);
  EXPECT_EQ(GetTwo(v + 13), 0u);
  EXPECT_EQ(GetTwo(v + 15), 4u);
  EXPECT_EQ(GetTwo(v + 19), 0u);  // absent
  // The empty text took no room, so the D's start right after "LIB1", at offset 4.
  EXPECT_EQ(GetTwo(v + 21), 4u);
  EXPECT_EQ(GetTwo(v + 23), 30u);
  char out[31];
  EXPECT_TRUE(mm::share::ReadText(v, 13, 70, 30, out));
  EXPECT_STREQ(out, "LIB1");
  // The reader's maximum cuts as well: 30 characters are stored, and with a limit of 10 the first
  // ten come back and the call still succeeds.
  EXPECT_TRUE(mm::share::ReadText(v, 21, 70, 10, out));
  EXPECT_STREQ(out, "DDDDDDDDDD");
  // A pair pointing past the verb's end is refused.
  SetTwo(v + 15, 200);
  // The text would now end at 70 + 0 + 200 = 270 in a verb of 104 bytes. The reader reports
  // failure and leaves the buffer as an empty string.
  EXPECT_FALSE(mm::share::ReadText(v, 13, 70, 30, out));
  EXPECT_STREQ(out, "");
}

TEST(LibrarySharingVerbs, ReasonsMapToTheClientsCodes) {
  // Reasons 8 and 9 become 4 and reason 0 stays 0. The others tried here, up to the largest byte
  // value 255, become 2.
  const int cases[][2] = {{0, 0}, {1, 2}, {2, 2}, {8, 4}, {9, 4}, {7, 2}, {255, 2}};
  for (const auto& c : cases) EXPECT_EQ(mm::share::MapReason(c[0]), c[1]) << c[0];
}

// ---------------------------------------------------------------------------
// Both sides
// ---------------------------------------------------------------------------

TEST_F(LibrarySharing, QueryLibraryBringsTheDescriptionWithItsDrivesInOrder) {
  Connect();
  SmLibDesc* lib = nullptr;
  ASSERT_EQ(smQuerySharedLibrary(client_, "LIB1", &lib), 0);
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(lib->name, "LIB1");
  EXPECT_STREQ(lib->type, "FILE");
  ASSERT_NE(lib->drives, nullptr);
  EXPECT_STREQ(lib->drives->name, "DRIVE1");
  EXPECT_STREQ(lib->drives->attr1, "/dev/rmt1");
  EXPECT_EQ(lib->drives->online, 1);
  // 256 + 1 from the double. The value needs two bytes on the way and has to come back whole.
  EXPECT_EQ(lib->drives->element, 257);
  ASSERT_NE(lib->drives->next, nullptr);
  EXPECT_STREQ(lib->drives->next->name, "DRIVE2");
  EXPECT_STREQ(lib->drives->next->attr1, "");
  // Follows an attr1 that is empty, which shows that an absent text does not shift the ones after
  // it.
  EXPECT_STREQ(lib->drives->next->attr3, "third2");
  EXPECT_EQ(lib->drives->next->online, 0);
  EXPECT_EQ(lib->drives->next->next, nullptr);
  smFreeLibDesc(lib);
}

TEST_F(LibrarySharing, EachRequestTurnsTheServicesCodeIntoTheClientsCode) {
  Connect();
  struct Case {
    const char* what;
    int serviceRc;
    int expected;
  };
  // Service code 46 becomes 4, and so does 71 for a volume list, while 20 and 21 become 2. One
  // exception: for the release of all drives 46 counts as success, so the client gets 0.
  const Case cases[] = {
      {"querylib", 20, 2}, {"querylib", 46, 4}, {"querylib", 21, 2}, {"querylib-none", 0, 4},
      {"acquire", 0, 0},   {"acquire", 46, 4},  {"acquire", 20, 2},  {"dismount", 0, 0},
      {"dismount", 46, 4}, {"dismount", 21, 2}, {"confirm", 0, 0},   {"confirm", 46, 4},
      {"releaseall", 0, 0}, {"releaseall", 46, 0}, {"releaseall", 21, 2}, {"checkout", 0, 0},
      {"checkout", 46, 4}, {"status", 0, 0},    {"status", 46, 4},   {"status", 21, 2},
      {"vols", 71, 4},     {"vols", 20, 2},     {"vols", 21, 2},     {"mount", 46, 4},
      {"mount", 21, 2},
  };
  for (const Case& c : cases) {
    // The cases run one after another on a single session, so each of them also shows that the
    // refusal before it left the session usable.
    double_.rc = c.serviceRc;
    double_.describe = std::string(c.what) != "querylib-none";
    int rc = -1;
    std::string what = c.what;
    // Compares only the start of the word, so "querylib" and "querylib-none" share this branch;
    // they differ in `describe`, set above.
    if (what.rfind("querylib", 0) == 0) {
      SmLibDesc* lib = nullptr;
      rc = smQuerySharedLibrary(client_, "LIB1", &lib);
      // None of the query cases ends in 0, so the pointer has to stay null in each of them.
      EXPECT_EQ(lib, nullptr);
    } else if (what == "acquire") {
      rc = smAcquireSharedLibVol(client_, "LIB1", "VOL1");
    } else if (what == "dismount") {
      rc = smDismountSharedLibVol(client_, "LIB1", "VOL1", "DRIVE1", 1);
    } else if (what == "confirm") {
      rc = smConfirmDrive(client_, "LIB1", "DRIVE1");
    } else if (what == "releaseall") {
      rc = smReleaseAllDrives(client_, "LIB1");
    } else if (what == "checkout") {
      rc = smCheckoutSharedVol(client_, "LIB1", "VOL1", 1, 0, 7, 0, 1);
    } else if (what == "status") {
      rc = smChangeSharedMpStatus(client_, "LIB1", "DRIVE1", "VOL1", 5, 1, 0);
    } else if (what == "vols") {
      slist list = nullptr;
      rc = smQuerySharedLibVols(client_, "LIB1", nullptr, &list);
      EXPECT_EQ(list, nullptr);
    } else if (what == "mount") {
      char volume[MMS_VOLNAME_SIZE] = "VOL1";
      char drive[31] = {}, device[65] = {};
      rc = smMountSharedLibVol(client_, "LIB1", volume, 0, 0, 1, 0, 1, nullptr, 0, 0, 0, drive, 0, 8, device,
                               "FILECLASS");
    }
    EXPECT_EQ(rc, c.expected) << c.what << " with " << c.serviceRc;
  }
  // The services saw the partner as the client, and the client's options in
  // their order.
  std::vector<std::string> calls = Calls();
  // Looks for the whole text among the calls of all cases; the order of the calls is not checked
  // here.
  auto has = [&](const std::string& text) {
    for (const std::string& call : calls)
      if (call == text) return true;
    return false;
  };
  EXPECT_TRUE(has("acquire LIB1 VOL1 AGENT1"));
  EXPECT_TRUE(has("dismount LIB1 VOL1 DRIVE1 AGENT1"));
  EXPECT_TRUE(has("confirm LIB1 DRIVE1 AGENT1"));
  EXPECT_TRUE(has("free LIB1 AGENT1"));
  EXPECT_TRUE(has("checkout LIB1 VOL1 1010"));
  // Reuse 1 travels as byte 0 and arrives as reuse again.
  EXPECT_TRUE(has("status LIB1 DRIVE1 VOL1 5 1 0 AGENT1"));
}

TEST_F(LibrarySharing, VolumeListsCarryOwnersAndAnEmptyListIsNoList) {
  Connect();
  // The list runs in pairs of volume and owner. The second owner is a single blank, which has to
  // arrive as a blank and not as an absent text.
  double_.volumes = {"VOL1", "AGENT1", "VOL2", " "};
  slist list = nullptr;
  ASSERT_EQ(smQuerySharedLibVols(client_, "LIB1", "VOL*", &list), 0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> got;
  for (int i = 0; list[i] != nullptr; ++i) got.push_back(list[i]);
  // The strings go with the list in this one call, so they are copied out first.
  PK_FREE(list);
  EXPECT_EQ(got, (std::vector<std::string>{"VOL1", "AGENT1", "VOL2", " "}));
  double_.volumes.clear();
  EXPECT_EQ(smQuerySharedLibVols(client_, "LIB1", nullptr, &list), 0);
  // Before the call `list` still held the pointer freed above, so null here proves that the client
  // function resets it when the manager has no volumes.
  EXPECT_EQ(list, nullptr);
  // A list that ends after a volume without its owner ends the session
  // without an answer.
  double_.volumes = {"VOL3"};
  EXPECT_EQ(smQuerySharedLibVols(client_, "LIB1", nullptr, &list), 8);
  EXPECT_TRUE(WaitFor([&] { return managerDone_.load(); }, 20000));
}

TEST_F(LibrarySharing, MountsNameTheVolumeAndTheDriveAndBringTheDeviceOnlyWithoutAList) {
  Connect();
  struct Case {
    const char* volume;
    const char* drives;
    const char* mounted;
    const char* device;
    std::vector<std::string> list;
  };
  // A null list and "*NONE*" are the same request: no drive is named and the device comes back.
  // With a real list the client is expected to know the device, and none is returned.
  const Case cases[] = {
      {"", nullptr, "VOL001", "/dev/rmt1", {}},
      {"PRIV01", "*NONE*", "PRIV01", "/dev/rmt1", {}},
      {"PRIV02", "DRIVE1,DRIVE2", "PRIV02", "", {"DRIVE1", "DRIVE2"}},
  };
  for (const Case& c : cases) {
    ClearCalls();
    char volume[MMS_VOLNAME_SIZE];
    std::snprintf(volume, sizeof(volume), "%s", c.volume);
    // The device buffer starts out filled, so the empty device of the third case proves that it
    // was cleared and not just left alone.
    char drive[31] = {}, device[65] = "stale";
    // Most of the numbers differ from each other (77, 11, 12, 13 and 8), so two values exchanged
    // on the way would show in the recorded call.
    ASSERT_EQ(smMountSharedLibVol(client_, "LIB1", volume, 0, 1, 1, 77, 1, c.drives, 11, 0, 12, drive, 13, 8, device,
                                  "FILECLASS"),
              0)
        << c.volume;
    EXPECT_STREQ(volume, c.mounted);
    EXPECT_STREQ(drive, "DRIVE1");
    EXPECT_STREQ(device, c.device);
    EXPECT_EQ(double_.driveList, c.list);
    ASSERT_EQ(Calls().size(), 1u);
    // The database server is absent (none known here): the partner stands
    // for it; the device type arrives as sent.
    EXPECT_EQ(Calls()[0], "mount LIB1 [" + std::string(c.volume) + "] AGENT1 0 1 1 77 1 AGENT1 11 0 12 13 8 FILECLASS");
  }
  // No drive buffer: refused before anything is sent.
  char volume[MMS_VOLNAME_SIZE] = "";
  EXPECT_EQ(smMountSharedLibVol(client_, "LIB1", volume, 0, 0, 0, 0, 1, nullptr, 0, 0, 0, nullptr, 0, 8, nullptr,
                                "C"),
            2);
}

TEST_F(LibrarySharing, AMountThatWaitsGetsKeepAlivesAndThenItsDrive) {
  Connect();
  // The service polls twice from inside the mount. The client has to read past both keep-alives to
  // the real answer, with message 4709 for each.
  double_.keepAlives = 2;
  char volume[MMS_VOLNAME_SIZE] = "VOL9";
  char drive[31] = {}, device[65] = {};
  ASSERT_EQ(smMountSharedLibVol(client_, "LIB1", volume, 0, 0, 1, 0, 1, nullptr, 0, 0, 0, drive, 0, 8, device, "C"),
            0);
  EXPECT_STREQ(drive, "DRIVE1");
  EXPECT_EQ(Count(4709), 2);
  // A session no longer in the table gets nothing.
  pkAcquireMutex(&anchor_.mutex);
  anchor_.sessCount = 0;
  pkReleaseMutex(&anchor_.mutex);
  smPollSharedMount(manager_);
  // A keep-alive sent by the poll above would lie ahead of this answer on the connection. The
  // request succeeds and the count stays at 2, so none was sent.
  EXPECT_EQ(smConfirmDrive(client_, "LIB1", "DRIVE1"), 0);
  EXPECT_EQ(Count(4709), 2);
}

TEST_F(LibrarySharing, ReleasingAVolumeChecksItsOwnerAndReportsAFailedDelete) {
  Connect();
  // The client names its database server (none here: absent, the partner).
  EXPECT_EQ(smReleaseSharedLibVol(client_, "LIB1", "VOL1"), 0);
  // The order matters: the owner is checked before anything is looked up, and the delete then uses
  // the id of the library's device class, 7.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"owner LIB1 VOL1 AGENT1", "classes LIB1", "delete 7 VOL1"}));
  struct Case {
    int ownerRc, classes, deleteRc, expected;
    size_t calls;
  };
  // The last column shows how far each release gets. A refused owner stops it after one call, a
  // library without a device class after two (answer 4), and a failed delete after all three
  // (answer 2).
  const Case cases[] = {
      {20, 1, 0, 2, 1}, {46, 1, 0, 4, 1}, {21, 1, 0, 2, 1}, {0, 0, 0, 4, 2}, {0, 1, 53, 2, 3},
  };
  for (const Case& c : cases) {
    ClearCalls();
    double_.rc = c.ownerRc;
    double_.classCount = c.classes;
    double_.deleteRc = c.deleteRc;
    EXPECT_EQ(smReleaseSharedLibVol(client_, "LIB1", "VOL1"), c.expected) << c.ownerRc << c.classes << c.deleteRc;
    EXPECT_EQ(Calls().size(), c.calls);
  }
}

TEST_F(LibrarySharing, PathQueryAnswersWithoutTerminator) {
  Connect();
  int32_t exists = -1;
  // With no source named, the manager checks the path for the partner, so the recorded call says
  // AGENT1.
  EXPECT_EQ(smQueryLibraryPath(client_, "LIB1", &exists, nullptr), 0);
  EXPECT_EQ(exists, 1);
  double_.rc = 6;
  exists = -1;
  // The service's code 6 reaches the client as it is and is not turned into 2 or 4 as for the
  // other requests. `exists` keeps the -1 it had, although the service filled in a value.
  EXPECT_EQ(smQueryLibraryPath(client_, "LIB1", &exists, "OTHER"), 6);
  EXPECT_EQ(exists, -1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"path AGENT1 LIB1", "path OTHER LIB1"}));
}

// ---------------------------------------------------------------------------
// Requests no library client sends
// ---------------------------------------------------------------------------

TEST_F(LibrarySharing, ForeignNamesTextsOutsideTheVerbAndBadLevelsAreRefusedWithNothingDone) {
  ConnectRawClient();
  struct Case {
    const char* what;
    Bytes verb;
  };
  Bytes outside = Request(0x6500, 36, {{12, "LIB1"}, {16, "VOL1"}});
  // The volume's pair starts at 16, so its length is at 18. The verb itself has 36 bytes plus two
  // texts of 4.
  zoztest::PutTwo(outside, 18, 500);  // the volume's length runs past the verb
  Bytes level = Request(0x6700, 70, {{13, "LIB1"}, {21, "*NONE*"}});
  level[12] = 2;
  Bytes statusLevel = Request(0x6D00, 47, {{13, "LIB1"}, {17, "VOL1"}, {21, "DRIVE1"}});
  statusLevel[12] = 0;
  Bytes mountForeign = Request(0x6700, 70, {{13, "LIB1"}, {21, "*NONE*"}, {34, "OTHERSRV"}});
  // With level 1 set, the foreign database server is the one thing left to refuse in this request.
  mountForeign[12] = 1;
  const Case cases[] = {
      {"release for another server", Request(0x6600, 36, {{12, "LIB1"}, {16, "VOL1"}, {20, "OTHERSRV"}})},
      {"mount level 2", level},
      {"status level 0", statusLevel},
      {"mount for another database server", mountForeign},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(raw_->Send(c.verb));
    // The refusal is an ordinary terminator with outcome 2 and reason 8, and the same session
    // takes the next case.
    EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(2, 8)) << c.what;
  }
  // No service was called for any of the four, so each refusal came before the device layer was
  // touched.
  EXPECT_TRUE(Calls().empty());
  // The owner that names this server (a storage agent's database server) or
  // the partner is taken.
  ASSERT_TRUE(raw_->Send(Request(0x6600, 36, {{12, "LIB1"}, {16, "VOL1"}, {20, kManager}})));
  EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(1, 0));
  ASSERT_TRUE(raw_->Send(Request(0x6600, 36, {{12, "LIB1"}, {16, "VOL2"}, {20, kPartner}})));
  EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(1, 0));
  // A verb outside the manager's table and a Ping do not end the session.
  ASSERT_TRUE(raw_->Send(Request(0x6100, 36, {{12, "LIB1"}, {16, "FILE"}})));
  ASSERT_TRUE(raw_->Send(zoztest::ShortVerb(24)));
  ASSERT_TRUE(raw_->Send(Request(0x6A00, 36, {{12, "LIB1"}, {16, "DRIVE1"}})));
  // The first verb to arrive is the answer to the confirm request, so neither the unknown verb nor
  // the Ping drew an answer of its own.
  EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(1, 0));
  // A text pair outside its verb is refused by the session layer's verb
  // check before any handler runs: the session ends, nothing is called.
  ClearCalls();
  ASSERT_TRUE(raw_->Send(outside));
  EXPECT_TRUE(raw_->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return managerDone_.load(); }, 20000));
  EXPECT_TRUE(Calls().empty());
}

// The handlers' own check of text pairs, for a verb that reaches them
// without the session layer's check.
TEST_F(LibrarySharing, AHandlerRefusesATextOutsideItsVerb) {
  // No loop is started: the handlers run on the test's own thread. Storing the session in manager_
  // leaves it to TearDown to free.
  int a = -1, b = -1;
  ASSERT_TRUE(zoztest::SocketPair(&a, &b));
  manager_ = NewSession(a, 0x20002, kPartner);
  managerFd_ = a;
  raw_ = std::make_unique<VerbClient>(b);
  Bytes outside = Request(0x6500, 36, {{12, "LIB1"}, {16, "VOL1"}});
  zoztest::PutTwo(outside, 18, 500);
  // The handler returns 0 although it refuses the request. The refusal is in the terminator that
  // the other end receives.
  EXPECT_EQ(DoAcquireVolume(manager_, outside.data()), 0);
  EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(2, 8));
  Bytes pairPastEnd = Request(0x6A00, 36, {{12, "LIB1"}});
  zoztest::PutFour(pairPastEnd, 8, 14);  // the verb ends inside the drive's pair
  EXPECT_EQ(DoConfirmDrive(manager_, pairPastEnd.data()), 0);
  EXPECT_EQ(EndOf(raw_->Receive()), std::make_pair(2, 8));
  EXPECT_TRUE(Calls().empty());
  close(a);
}

// ---------------------------------------------------------------------------
// Answers no library manager sends
// ---------------------------------------------------------------------------

TEST_F(LibrarySharing, AnswersOutOfOrderOrCutOffGiveTheClientTwoOrEight) {
  auto end = [](int outcome, int reason) {
    return Bytes{0, 6, 19, 0xA5, static_cast<uint8_t>(outcome), static_cast<uint8_t>(reason)};
  };
  struct Case {
    const char* what;
    std::vector<Bytes> answers;
    bool cut;
    int expected;
  };
  Bytes libResp = Request(0x6100, 36, {{12, "LIB1"}, {16, "FILE"}});
  Bytes driveResp = Request(0x6200, 51, {{12, "LIB1"}, {16, "DRIVE1"}});
  Bytes badText = libResp;
  // The length of the library's name, at offset 14 in the pair that starts at 12. With 300 the
  // text would run far past the end of the verb.
  zoztest::PutTwo(badText, 14, 300);
  // Answers that arrive whole but out of step give 2, and a terminator with reason 9 gives 4, as
  // MapReason has it. A session lost while the client is reading gives 8.
  const Case cases[] = {
      {"terminator without description", {end(1, 0)}, false, 2},
      {"drive before library", {driveResp, end(1, 0)}, false, 2},
      {"second library answer", {libResp, libResp, end(1, 0)}, false, 2},
      {"a mount answer", {Request(0x6800, 36, {{12, "V"}, {16, "D"}})}, false, 2},
      {"reason 9", {end(2, 9)}, false, 4},
      // The session layer's verb check refuses it: the session is lost.
      {"a text outside the answer", {badText}, false, 8},
      {"cut mid-answer", {libResp}, true, 8},
  };
  for (const Case& c : cases) {
    // A session out of step is closed by its user: each case has its own.
    if (client_ != nullptr) {
      FreeSession(client_->session);
      std::free(client_);
      client_ = nullptr;
    }
    raw_.reset();
    ConnectRawManager();
    // The peer needs a thread of its own because the client function blocks until it is answered.
    // It uses `c` by reference, so it is joined before the loop moves on.
    std::thread peer([&] {
      auto request = raw_->Receive();
      EXPECT_TRUE(request && request->code() == 0x6000) << c.what;
      for (const Bytes& a : c.answers) raw_->Send(a);
      if (c.cut) raw_->Close();
    });
    SmLibDesc* lib = nullptr;
    EXPECT_EQ(smQuerySharedLibrary(client_, "LIB1", &lib), c.expected) << c.what;
    // Also holds where a library answer had already arrived before the failure: a description is
    // handed out complete or not at all.
    EXPECT_EQ(lib, nullptr);
    peer.join();
  }
  EXPECT_GE(Count(3174), 1);
}

TEST_F(LibrarySharing, AMountTerminatedAfterKeepAlivesOnlyFails) {
  ConnectRawManager();
  std::thread peer([&] {
    auto request = raw_->Receive();
    ASSERT_TRUE(request && request->code() == 0x6700);
    // Scratch: the volume is absent; the drive list names no drive.
    EXPECT_EQ(zoztest::TwoAt(request->bytes, 19), 0u);
    // A mount answer with all its text pairs zero names neither volume nor drive. The client takes
    // it for a keep-alive and reads on.
    raw_->Send(zoztest::ExtVerb(0x6800, Bytes(24, 0)));
    raw_->Send(Bytes{0, 6, 19, 0xA5, 1, 0});
  });
  char volume[MMS_VOLNAME_SIZE] = "";
  char drive[31] = {}, device[65] = {};
  // The terminator itself reports success (outcome 1, reason 0), but no drive was ever named, so
  // the mount still counts as failed.
  EXPECT_EQ(smMountSharedLibVol(client_, "LIB1", volume, 0, 0, 1, 0, 1, nullptr, 0, 0, 0, drive, 0, 8, device, "C"),
            2);
  peer.join();
  EXPECT_EQ(Count(4709), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The SHARED library type against the manager's loop
// ---------------------------------------------------------------------------

namespace {

// Which library managers answer, and whom the library type asked; a
// manager in `refusing` closes that many connections before their sign-on
// (8) before it answers, and one that is down answers `downRc`.
struct ManagersDoubleForTest {
  std::mutex mutex;
  std::vector<std::string> up;
  std::vector<std::string> asked;
  // The count for a name goes down by one with each open that is refused; at 0 the name is looked
  // up in `up` as usual.
  std::map<std::string, int> refusing;
  // The code decides what the library type does next: after 8 it tries the same manager again,
  // after 2 it turns to the other one at once.
  int downRc = 8;
  // Borrowed from the fixture, which frees it. Both managers hand out this one session.
  SmServSess* session = nullptr;
};
ManagersDoubleForTest* gManagers = nullptr;

// Puts a SHARED library, SLIB, in front of the single manager loop. MGR1 and MGR2 lead to the same
// loop, so only the names recorded by libraryServOpen tell which manager was chosen.
class SharedLibrary : public LibrarySharing {
 protected:
  void SetUp() override {
    LibrarySharing::SetUp();
    if (HasFatalFailure()) return;
    gManagers = &managers_;
    ASSERT_NE(InitPart1(), nullptr);
    MmsSetLibRowForTest(MMS_LIBTYPE_SHARED, MmsSharedLibRow());
    Connect();
    managers_.session = client_;
    managers_.up = {"MGR1", "MGR2"};
    mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
    // Stands in for the sign-on. The name is recorded before the outcome is decided, so failed
    // tries are counted too.
    v.libraryServOpen = [](SmServSess** out, const char* name) {
      std::lock_guard<std::mutex> g(gManagers->mutex);
      gManagers->asked.push_back(name);
      *out = nullptr;
      // Looked at before `up`, so a manager that is up can still close its first few connections.
      auto refused = gManagers->refusing.find(name);
      if (refused != gManagers->refusing.end() && refused->second > 0) {
        refused->second -= 1;
        return 8;
      }
      for (const std::string& u : gManagers->up) {
        if (u == name) {
          *out = gManagers->session;
          return 0;
        }
      }
      return gManagers->downRc;
    };
    v.servClose = [](SmServSess*) { return 0; };  // one session serves the test
    mm::SetNeighboursForTest(&v);
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_SHARED;
    attribs.present = MMS_LA_LIBTYPE | MMS_LA_PRIMARY | MMS_LA_SECONDARY;
    std::snprintf(attribs.primaryLibManager, sizeof(attribs.primaryLibManager), "MGR1");
    std::snprintf(attribs.secondaryLibManager, sizeof(attribs.secondaryLibManager), "MGR2");
    // The 4 is the length of the name "SLIB".
    ASSERT_EQ(MmsCreateLibDesc("SLIB", 4, &attribs, 1, &lib_), 0);
    MmsLockMutex();
    MmsInsertIntoLibList(lib_);
    MmsUnlockMutex();
    // Asks no manager yet. The first mount does that, and so opens two sessions: one to initialise
    // the library and one for the mount itself.
    ASSERT_EQ(MmsSharedLibRow()->Initialize(lib_), 0);
    className_ = "FILECLASS";
    cls_ = std::make_unique<pvrClassDesc>();
    std::memset(cls_.get(), 0, sizeof(pvrClassDesc));
    // Points into className_, which therefore has to keep its text as long as the class is in use.
    // It is declared before cls_ and so outlives it.
    cls_->name = className_.data();
    cls_->devType = DEVTYPE_FILE;
    // An otherwise unused number, so it can be recognised in the recorded mount as the attribute;
    // mpId 42 below serves the same way.
    cls_->format = 5;
    cls_->mountRetention = 3;
    std::snprintf(cls_->library, sizeof(cls_->library), "SLIB");
    mp_ = mmstest::NewMountDesc(cls_.get());
    mp_->mpId = 42;
    mp_->libType = -1;
  }
  void TearDown() override {
    // The library list is taken down under its mutex, and before the base fixture removes what it
    // rests on.
    MmsLockMutex();
    MmsDestroyLibs();
    MmsUnlockMutex();
    gManagers = nullptr;
    // Brings the clock back to its normal rate, since some tests speed it up to shorten the pauses
    // between tries.
    pkSetClockForTest(1, 0);
    LibrarySharing::TearDown();
  }
  int Mount(char* volume, int scratch, int usage = MPUSE_BITFILE) {
    MmsMountReq request{};
    request.scratch = scratch;
    request.usage = usage;
    request.mode = 1;
    // Reappears in the recorded mount as the 9 after the database server's name.
    request.empty = 9;
    return MmsSharedLibRow()->MountVolume(volume, "POOL", &request, mp_.get());
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(managers_.mutex);
    return managers_.asked;
  }
  int Initialized() {
    MmsLockMutex();
    int v = lib_->initialized;
    MmsUnlockMutex();
    return v;
  }

  ManagersDoubleForTest managers_;
  MmsLibDesc* lib_ = nullptr;
  std::string className_;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
};

TEST_F(SharedLibrary, AScratchMountTakesTheManagersVolumeAndItsFileDriveUntilTheDismount) {
  double_.deviceFile = "/data/agent/fd1";
  char volume[MMS_VOLNAME_SIZE] = "";
  ASSERT_EQ(Mount(volume, 1), 0) << Console();
  EXPECT_STREQ(volume, "VOL001");
  EXPECT_EQ(Initialized(), 1);
  ASSERT_NE(mp_->drive, nullptr);
  MmsDriveDesc* drive = mp_->drive;
  EXPECT_STREQ(drive->name, "DRIVE1");
  // For a FILE class the manager's answer is a directory. It goes into mappingDir, and the device
  // is just called FILE.
  EXPECT_STREQ(drive->device, "FILE");
  EXPECT_STREQ(drive->mappingDir, "/data/agent/fd1");
  EXPECT_EQ(drive->state, MMS_DRIVE_LOADED);
  EXPECT_STREQ(drive->ownerVolume, "VOL001");
  MmsLockMutex();
  // The drive was not defined beforehand: the mount creates it in the library from the manager's
  // answer. The lookup needs the library mutex.
  EXPECT_EQ(MmsFindDriveDesc("SLIB", "DRIVE1"), drive);
  MmsUnlockMutex();
  EXPECT_EQ(Count(8920), 1);
  EXPECT_EQ(Count(8337), 1);
  // Initialisation released the agent's drives; the mount named no drive
  // (they come from the manager), the class's attribute, the use, the
  // request's value and the mount point's, and the device type.
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "free SLIB AGENT1");
  // Read from the left after the client's name: two-sided 0, side 0, mode 1, attribute 5 (the
  // class's format), use 1, the partner as database server, 9 from the request, 0, 0, mount point
  // 42 and device type 2.
  EXPECT_EQ(calls[1], "mount SLIB [] AGENT1 0 0 1 5 1 AGENT1 9 0 0 42 2 FILECLASS");
  EXPECT_TRUE(double_.driveList.empty());

  ClearCalls();
  EXPECT_EQ(MmsSharedLibRow()->DismountVolume(drive, "VOL001", mp_.get()), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"dismount SLIB VOL001 DRIVE1 AGENT1"}));
  EXPECT_EQ(Count(8468), 1);
  MmsLockMutex();
  // The dismount takes the drive out of the library again, so `drive` must not be used from here
  // on.
  EXPECT_EQ(MmsFindDriveDesc("SLIB", "DRIVE1"), nullptr);
  MmsUnlockMutex();
}

TEST_F(SharedLibrary, MountsUseTheSecondaryAndALostManagerLeavesTheLibraryUninitialised) {
  pkSetClockForTest(50, 0);  // the pauses between tries of a down manager
  char volume[MMS_VOLNAME_SIZE] = "";
  managers_.up = {"MGR2"};
  ASSERT_EQ(Mount(volume, 1), 0) << Console();
  // The primary is tried six times (its connection closed before the
  // sign-on each time) before the secondary, for the initialisation and
  // for the mount.
  const std::vector<std::string> six(6, "MGR1");
  // Seven opens to initialise and the same seven for the mount, 14 in all: the outcome of the
  // first round is not remembered for the second.
  std::vector<std::string> expected = six;
  expected.push_back("MGR2");
  expected.insert(expected.end(), six.begin(), six.end());
  expected.push_back("MGR2");
  EXPECT_EQ(Asked(), expected);
  MmsDriveDesc* drive = mp_->drive;
  ASSERT_NE(drive, nullptr);
  ASSERT_EQ(MmsSharedLibRow()->DismountVolume(drive, volume, mp_.get()), 0);
  // Both managers down: 9778 at once, 4, and the library needs initialising.
  managers_.up.clear();
  volume[0] = '\0';
  // The library was still initialised, so this failure comes from the mount's own open and gives
  // 4. The 173 further down comes from the initialisation that the next mount has to do first.
  EXPECT_EQ(Mount(volume, 1), 4);
  EXPECT_EQ(Count(9778), 1);
  EXPECT_EQ(Initialized(), 0);
  // The next mount initialises first: with no manager, 173.
  EXPECT_EQ(Mount(volume, 1), 173);
  EXPECT_EQ(Count(8938), 1);
  // A manager back: initialised again, mounted.
  managers_.up = {"MGR1"};
  EXPECT_EQ(Mount(volume, 1), 0);
  EXPECT_EQ(Initialized(), 1);
}

// A manager that closes a few connections before their sign-on (it holds
// only so many that have not signed on from one address) still serves the
// mount: the open is tried again after a short pause, the mount succeeds
// with no 9778 and the library stays initialised. A refusal of another
// kind (a sign-on refused) is not tried again, and six closed connections
// in a row are a manager that does not answer.
TEST_F(SharedLibrary, AManagerThatClosesAFewConnectionsBeforeTheirSignOnStillServesTheMount) {
  pkSetClockForTest(50, 0);
  char volume[MMS_VOLNAME_SIZE] = "";
  managers_.up = {"MGR1"};
  // This first mount initialises the library, so the cases below count only the opens for the
  // mount itself.
  ASSERT_EQ(Mount(volume, 1), 0) << Console();
  ASSERT_NE(mp_->drive, nullptr);
  ASSERT_EQ(MmsSharedLibRow()->DismountVolume(mp_->drive, volume, mp_.get()), 0);
  struct Case {
    int refusals, downRc, mountRc;
    std::vector<std::string> asked;
    int m9778, initialized;
  };
  const std::vector<std::string> six(6, "MGR1");
  std::vector<std::string> sixEach = six;
  sixEach.insert(sixEach.end(), 6, "MGR2");
  // One refusal takes two opens and five take six, the last of which gets through. Six use up all
  // tries on MGR1; MGR2 is not up and fails six times too, so the mount gives 4 with one 9778.
  const Case cases[] = {
      {1, 8, 0, {"MGR1", "MGR1"}, 0, 1},
      {5, 8, 0, {"MGR1", "MGR1", "MGR1", "MGR1", "MGR1", "MGR1"}, 0, 1},
      {6, 8, 4, sixEach, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    {
      // The lock is held in this block only. Mount calls libraryServOpen, which takes the same
      // mutex and would otherwise wait for it forever.
      std::lock_guard<std::mutex> g(managers_.mutex);
      managers_.asked.clear();
      managers_.refusing["MGR1"] = c.refusals;
      managers_.downRc = c.downRc;
    }
    // Count gives the total for the whole test, so the messages of this case are the difference.
    const int before = Count(9778);
    volume[0] = '\0';
    EXPECT_EQ(Mount(volume, 1), c.mountRc) << Console();
    EXPECT_EQ(Asked(), c.asked);
    EXPECT_EQ(Count(9778) - before, c.m9778);
    EXPECT_EQ(Initialized(), c.initialized);
    if (c.mountRc == 0 && mp_->drive != nullptr) {
      EXPECT_EQ(MmsSharedLibRow()->DismountVolume(mp_->drive, volume, mp_.get()), 0);
    }
  }
  // A sign-on refused outright (2) goes to the secondary at once.
  {
    std::lock_guard<std::mutex> g(managers_.mutex);
    managers_.asked.clear();
    managers_.refusing.clear();
    managers_.up = {"MGR2"};
    managers_.downRc = 2;
  }
  volume[0] = '\0';
  EXPECT_EQ(Mount(volume, 1), 0) << Console();
  // Each manager is asked twice because the last case above left the library uninitialised: one
  // round initialises it, the next one mounts. A refusal with 2 costs a single open each time.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"MGR1", "MGR2", "MGR1", "MGR2"}));
}

TEST_F(SharedLibrary, AMountTheManagerRefusesOrThatNamesAnotherVolumeIsHandedBack) {
  char volume[MMS_VOLNAME_SIZE] = "PRIV01";
  // The same code also answers the release of drives that the mount makes while initialising. The
  // client counts 46 as success there, so the library is initialised and only the mount is
  // refused.
  double_.rc = 46;
  ASSERT_EQ(MmsSharedLibRow()->Initialize(lib_), 0);
  EXPECT_EQ(Mount(volume, 0, 7), 4);
  EXPECT_EQ(Count(9779), 1);
  EXPECT_EQ(Initialized(), 1) << "a refusal is not a lost manager";
  // The manager mounts another volume than the one asked for: 3, and the
  // volume and the drive go back.
  double_.rc = 0;
  ClearCalls();
  ManagerServicesDoubleForTest& d = double_;
  d.chosenVolume = "IGNORED";
  // The usual services with the mount alone replaced, so the dismount that follows is still
  // recorded in the double.
  mm::share::ManagerServices v = DoubleServices();
  v.mountSharedLibVol = [](const char*, char* vol, const char*, int, int, int, int32_t, int, slist, char* driveName,
                           const char*, uint32_t, uint32_t, uint32_t, uint32_t, int, SessionDescriptor*,
                           char* deviceFile, const char*) {
    gDouble->Call("mount");
    // Writes its own name whatever was asked for, unlike the usual service, which keeps a name
    // that is given.
    std::snprintf(vol, MMS_VOLNAME_SIZE, "OTHER1");
    std::snprintf(driveName, 31, "DRIVE1");
    std::snprintf(deviceFile, 65, "/data/agent/fd1");
    return 0;
  };
  mm::share::SetServicesForTest(&v);
  std::snprintf(volume, sizeof(volume), "PRIV01");
  EXPECT_EQ(Mount(volume, 0, 7), 3);
  EXPECT_EQ(Count(8356), 1);
  // The dismount names the volume and drive the manager actually gave, OTHER1 and DRIVE1, not the
  // PRIV01 that was asked for.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"mount", "dismount SLIB OTHER1 DRIVE1 AGENT1"}));
  EXPECT_EQ(mp_->drive, nullptr);
  MmsLockMutex();
  EXPECT_EQ(MmsFindDriveDesc("SLIB", "DRIVE1"), nullptr);
  MmsUnlockMutex();
}

TEST_F(SharedLibrary, AttributesAreTakenOnlyForTheirOwnBits) {
  MmsLibAttribs newAttribs{}, out{};
  newAttribs.present = MMS_LA_LIBTYPE | MMS_LA_PRIMARY;
  newAttribs.libType = MMS_LIBTYPE_SHARED;
  std::snprintf(newAttribs.primaryLibManager, sizeof(newAttribs.primaryLibManager), "MGR9");
  int bad = 0;
  EXPECT_EQ(MmsSharedLibRow()->ValidateLibAttribs(nullptr, &newAttribs, &out, &bad), 0);
  EXPECT_STREQ(out.primaryLibManager, "MGR9");
  newAttribs.present |= MMS_LA_SECONDARY | MMS_LA_SERIAL;
  EXPECT_EQ(MmsSharedLibRow()->ValidateLibAttribs(nullptr, &newAttribs, &out, &bad), 162);
  // Two bits were added, but one is reported back: `bad` holds a single attribute, here the
  // secondary manager.
  EXPECT_EQ(bad, static_cast<int>(MMS_LA_SECONDARY));
  MmsDriveAttrs drive{};
  MmsDriveAttrs driveOut{};
  drive.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  drive.devType = DEVTYPE_FILE;
  drive.online = 1;
  EXPECT_EQ(MmsSharedLibRow()->ValidateDriveAttribs(lib_, nullptr, &drive, &driveOut, &bad), 0);
  EXPECT_EQ(driveOut.devType, DEVTYPE_FILE);
  drive.present |= MMS_DA_ELEMENT;
  EXPECT_EQ(MmsSharedLibRow()->ValidateDriveAttribs(lib_, nullptr, &drive, &driveOut, &bad), 166);
  // The same rule for drives: the device and online bits pass, and the element bit is refused with
  // 166 and named in `bad`.
  EXPECT_EQ(bad, static_cast<int>(MMS_DA_ELEMENT));
}

}  // namespace

namespace {

TEST_F(SharedLibrary, ThePollConfirmsDrivesInUseAndTwoMissesInARowUninitialise) {
  // A mount leaves a drive LOADED; the poll confirms it.
  char volume[MMS_VOLNAME_SIZE] = "";
  ASSERT_EQ(Mount(volume, 1), 0);
  MmsDriveDesc* drive = mp_->drive;
  ASSERT_NE(drive, nullptr);
  // Drops the initialisation and the mount from the record, so that only what the poll does is
  // compared.
  ClearCalls();
  mm::SharedLibraryPoll(lib_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"confirm SLIB DRIVE1 AGENT1"}));
  // A miss, a success between, then two misses in a row.
  struct Step {
    int rc, misses, m8926, m8927, initialized;
  };
  // The message columns are running totals. The success in step two sets the misses back to 0, so
  // step three counts 1 again. Step four is the second miss in a row: 8927 comes once, the library
  // is uninitialised and the count restarts at 0.
  const Step steps[] = {{46, 1, 1, 0, 1}, {0, 0, 1, 0, 1}, {46, 1, 2, 0, 1}, {46, 0, 3, 1, 0}};
  for (const Step& s : steps) {
    double_.rc = s.rc;
    mm::SharedLibraryPoll(lib_);
    // missedConfirms belongs to the library's drive and is read under the library mutex, as
    // `initialized` is.
    MmsLockMutex();
    EXPECT_EQ(drive->missedConfirms, s.misses);
    MmsUnlockMutex();
    EXPECT_EQ(Count(8926), s.m8926);
    EXPECT_EQ(Count(8927), s.m8927);
    EXPECT_EQ(Initialized(), s.initialized);
  }
  EXPECT_NE(Console().find("600 seconds"), std::string::npos);
  // An uninitialised library is initialised by the next poll; the drive in
  // use is confirmed first (with a manager that confirms it again).
  double_.rc = 0;
  ClearCalls();
  mm::SharedLibraryPoll(lib_);
  EXPECT_EQ(Initialized(), 1);
  // The whole list is compared, order included: confirming the drive in use comes before the
  // release of the client's drives that initialisation brings.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"confirm SLIB DRIVE1 AGENT1", "free SLIB AGENT1"}));
}

}  // namespace
