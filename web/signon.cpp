// Web sign-on: the administrator token carried in every URL, checked anew
// for each request; sign-on from the form, log-off and the password change;
// the in-memory list of the administrators who use the web interface (anchor
// slot 25, server role only). See web/README.md.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/sm.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/hmac.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace {

using ht::HT_SIGNON_KEY_SIZE;

constexpr int kAnchorSlot = 25;
constexpr int64_t kLogSeconds = 60;

struct htAuthElement {
  char name[HT_NAME_SIZE];
  PackedDate lastSeen;
  int32_t loggedOff;
  htAuthElement* link;
};

struct htVars {
  MutexHandle mutex;
  htAuthElement* list;
  void* treeList;
};

htVars* Vars() { return static_cast<htVars*>(pkGetAnchor(kAnchorSlot)); }

bool IsNull(const PackedDate& d) { return d.year == 0; }

void UpperIn(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

// The stored password of `name` in a transaction of its own: 0, or -1
// after the diagnostic or trace.
int StoredPassword(const char* name, char* password) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Cannot start a transaction for authentication.~");
    return -1;
  }
  int rc = admGetAdminPw(t, name, static_cast<int>(std::strlen(name)), password);
  if (rc != 0) {
    TRACE(TR_HT, "Bad return code from admGetAdminPw(): %d\n", rc);
    tmAbort(t);
    pkWipe(password, ADM_PASSWORD_SIZE);
    return -1;
  }
  tmEnd(t);
  return 0;
}

// The path after a bits element ("/BITS" and seven characters), for the
// exact tests of the password-change paths.
std::string PathAfterBits(const char* url) {
  std::string path = url;
  if (path.compare(0, 5, "/BITS") == 0 && path.size() >= 12) path.erase(0, 12);
  return path;
}

void SetUrl(char* url, const char* text) { std::snprintf(url, HT_LINE_MAX, "%s", text); }

// --- Tokens
//
// A token is the hexadecimal text of: the sign-on key (random), the sign-on
// stamp (UTC: year in two bytes, month, day, hour, minute, second) and an
// HMAC-SHA-256 under this process's secret over a label, the name, the
// stored password, the key and the stamp. Any byte changed fails the check;
// a password change ends every token made under the old one.
constexpr int kStampBytes = 7;
constexpr int kTokenBytes = HT_SIGNON_KEY_SIZE + kStampBytes + HMAC_SHA256_SIZE;
constexpr int kTokenDigits = 2 * kTokenBytes;
static_assert(kTokenDigits < HT_TOKEN_SIZE, "a token fits the context");
// Sign-ons kept live per administrator; past it the administrator's own
// oldest ends, never another's.
constexpr size_t kLiveSignOnsPerAdmin = 256;
// Sign-ons kept live in all: past it the oldest of the administrator that
// holds the most ends.
constexpr size_t kLiveSignOnsMax = 16384;

struct TokenSecret {
  std::once_flag once;
  bool ready = false;
  unsigned char key[32];
};

TokenSecret& Secret() {
  static TokenSecret secret;
  std::call_once(secret.once, [] { secret.ready = desRandomBytes(secret.key, sizeof secret.key) == 0; });
  return secret;
}

void StampBytes(PackedDate stamp, unsigned char* out) {
  SetTwo(out, 1900u + stamp.year);
  out[2] = stamp.mon;
  out[3] = stamp.day;
  out[4] = stamp.hour;
  out[5] = stamp.min;
  out[6] = stamp.sec;
}

bool StampFromBytes(const unsigned char* in, PackedDate* stamp) {
  unsigned year = GetTwo(in);
  if (year < 1900 || year > 1900 + DATE_LATEST_YEAR) return false;
  PackedDate d{};
  d.year = static_cast<uint8_t>(year - 1900);
  d.mon = in[2];
  d.day = in[3];
  d.hour = in[4];
  d.min = in[5];
  d.sec = in[6];
  if (d.mon < 1 || d.mon > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.min > 59 || d.sec > 59) return false;
  *stamp = d;
  return true;
}

// The code over the name, the password, the key and the stamp: false when
// the secret could not be drawn.
bool TokenCode(const char* name, const char* password, const unsigned char* keyAndStamp, unsigned char* code) {
  TokenSecret& secret = Secret();
  if (!secret.ready) return false;
  HmacSha256State h;
  hmacSha256Begin(&h, secret.key, sizeof secret.key);
  static const char kLabel[] = "web sign-on token";
  hmacSha256Add(&h, kLabel, sizeof kLabel);
  unsigned char length[2];
  size_t nameLength = std::strlen(name);
  SetTwo(length, static_cast<unsigned>(nameLength));
  hmacSha256Add(&h, length, sizeof length);
  hmacSha256Add(&h, name, nameLength);
  size_t passwordLength = strnlen(password, ADM_PASSWORD_SIZE);
  SetTwo(length, static_cast<unsigned>(passwordLength));
  hmacSha256Add(&h, length, sizeof length);
  hmacSha256Add(&h, password, passwordLength);
  hmacSha256Add(&h, keyAndStamp, HT_SIGNON_KEY_SIZE + kStampBytes);
  hmacSha256End(&h, code);
  return true;
}

bool MakeToken(const char* name, const char* password, const unsigned char* signOn, PackedDate stamp,
               std::string* tokenOut) {
  unsigned char bytes[kTokenBytes];
  std::memcpy(bytes, signOn, HT_SIGNON_KEY_SIZE);
  StampBytes(stamp, bytes + HT_SIGNON_KEY_SIZE);
  bool made = TokenCode(name, password, bytes, bytes + HT_SIGNON_KEY_SIZE + kStampBytes);
  if (made) {
    static const char kDigits[] = "0123456789abcdef";
    tokenOut->assign(kTokenDigits, '0');
    for (int i = 0; i < kTokenBytes; ++i) {
      (*tokenOut)[2 * i] = kDigits[bytes[i] >> 4];
      (*tokenOut)[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
  }
  pkWipe(bytes, sizeof bytes);
  return made;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when `token` (its digits: lower-case only, one spelling a token) is
// one made for `name` under `password` by this process.
bool OpenToken(const char* token, size_t length, const char* name, const char* password,
               unsigned char* signOnOut, PackedDate* stampOut) {
  if (length != static_cast<size_t>(kTokenDigits)) return false;
  unsigned char bytes[kTokenBytes];
  for (int i = 0; i < kTokenBytes; ++i) {
    int high = Hex(token[2 * i]);
    int low = Hex(token[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  unsigned char code[HMAC_SHA256_SIZE];
  bool good = TokenCode(name, password, bytes, code) &&
              hmacEqual(code, bytes + HT_SIGNON_KEY_SIZE + kStampBytes, HMAC_SHA256_SIZE) &&
              StampFromBytes(bytes + HT_SIGNON_KEY_SIZE, stampOut);
  if (good) std::memcpy(signOnOut, bytes, HT_SIGNON_KEY_SIZE);
  pkWipe(code, sizeof code);
  pkWipe(bytes, sizeof bytes);
  return good;
}

// --- Live sign-ons: the keys of the sign-ons that neither logged off nor
// timed out, in both roles.
struct LiveSignOn {
  unsigned char key[HT_SIGNON_KEY_SIZE];
  char name[HT_NAME_SIZE];
  PackedDate stamp;  // UTC, of the sign-on
  uint64_t epoch;    // the administrator's credential count at sign-on
};

struct LiveSignOns {
  std::mutex mutex;
  std::vector<LiveSignOn> list;  // oldest first
  // The time-out (seconds, 0 none) the last look at the list ran under.
  int64_t timeoutSeen = 0;
};

LiveSignOns& Live() {
  static LiveSignOns live;
  return live;
}

int64_t TimeOutSeconds() {
  if (admAuthenticating() == 0) return 0;
  return 60 * static_cast<int64_t>(admGetWebTimeOut());
}

// Drops the sign-ons past the web time-out, as htBeginSession counts it (the
// caller holds the mutex). A time-out raised since the last look does not
// bring back a sign-on that had run out under the one before: the sweep
// takes the shorter of the two, then remembers the one now in force.
void DropTimedOut(LiveSignOns& live) {
  int64_t now = TimeOutSeconds();
  int64_t timeout = now;
  if (live.timeoutSeen != 0 && (timeout == 0 || live.timeoutSeen < timeout)) timeout = live.timeoutSeen;
  live.timeoutSeen = now;
  if (timeout == 0) return;
  PackedDate local{};
  PackedDate gmt{};
  LocalAndGmtDate(&local, &gmt);
  std::erase_if(live.list, [&](const LiveSignOn& e) { return SecondsBetween(e.stamp, gmt) > timeout; });
}

void AddLive(const unsigned char* key, const char* name, PackedDate stamp, uint64_t epoch) {
  LiveSignOns& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  DropTimedOut(live);
  // The bound is the administrator's own: its oldest sign-on ends.
  size_t own = 0;
  for (const LiveSignOn& e : live.list) own += std::strcmp(e.name, name) == 0 ? 1 : 0;
  if (own >= kLiveSignOnsPerAdmin) {
    auto oldest = std::find_if(live.list.begin(), live.list.end(),
                               [&](const LiveSignOn& e) { return std::strcmp(e.name, name) == 0; });
    if (oldest != live.list.end()) live.list.erase(oldest);
  } else if (live.list.size() >= kLiveSignOnsMax) {
    std::map<std::string, size_t> held;
    for (const LiveSignOn& e : live.list) ++held[e.name];
    auto most = std::max_element(held.begin(), held.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    auto oldest = std::find_if(live.list.begin(), live.list.end(),
                               [&](const LiveSignOn& e) { return most->first == e.name; });
    if (oldest != live.list.end()) live.list.erase(oldest);
  }
  LiveSignOn e{};
  std::memcpy(e.key, key, HT_SIGNON_KEY_SIZE);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.stamp = stamp;
  e.epoch = epoch;
  live.list.push_back(e);
}

// True while the sign-on of `key` is live for `name`. A sign-on whose
// administrator was registered anew, removed, renamed or given a password
// since it began has ended: it is dropped, whatever the password now.
bool IsLive(const unsigned char* key, const char* name) {
  uint64_t epoch = admAdminCredentialEpoch(name);
  LiveSignOns& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  DropTimedOut(live);
  for (auto e = live.list.begin(); e != live.list.end(); ++e)
    if (hmacEqual(e->key, key, HT_SIGNON_KEY_SIZE)) {
      if (std::strcmp(e->name, name) != 0) return false;
      if (e->epoch != epoch) {
        live.list.erase(e);
        return false;
      }
      return true;
    }
  return false;
}

}  // namespace

int htInit(int treeFlag) {
  if (htVars* v = Vars(); v != nullptr) {
    // A later call with the tree flag builds the scripted tree once the
    // interface definitions are there.
    if (treeFlag && v->treeList == nullptr) {
      ht::HtExpHandle* tree = nullptr;
      if (ht::HtBuildTreeList(&tree, "MAIN") == 0) v->treeList = tree;
    }
    return 0;
  }
  auto* v = static_cast<htVars*>(pkAllocTracked(__FILE__, __LINE__, sizeof(htVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "htVars", static_cast<int>(sizeof(htVars)));
    return -1;
  }
  v->list = nullptr;
  v->treeList = nullptr;
  pkCreateMutex(&v->mutex);
  pkSetAnchor(kAnchorSlot, v);
  return 0;
}

ht::HtExpHandle* ht::HtStartupTree() {
  htVars* v = Vars();
  return v != nullptr ? static_cast<HtExpHandle*>(v->treeList) : nullptr;
}

int htLoggedOff(const char* name) {
  PackedDate seen{};
  int off = 0;
  if (ht::GetAuthInfo(name, &seen, &off) != 0) return -1;
  return off ? 1 : 0;
}

namespace ht {

bool ConstantTimeEqual(const char* a, int aLength, const char* b, int bLength) {
  int longest = aLength > bLength ? aLength : bLength;
  unsigned difference = static_cast<unsigned>(aLength ^ bLength);
  for (int i = 0; i < longest; ++i) {
    unsigned char x = i < aLength ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < bLength ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

int GetAuthInfo(const char* name, PackedDate* lastSeen, int* loggedOff) {
  htVars* v = Vars();
  if (v == nullptr) return -1;
  int rc = -1;
  pkAcquireMutex(&v->mutex);
  for (htAuthElement* e = v->list; e != nullptr; e = e->link)
    if (std::strcmp(e->name, name) == 0) {
      *lastSeen = e->lastSeen;
      *loggedOff = e->loggedOff;
      rc = 0;
      break;
    }
  pkReleaseMutex(&v->mutex);
  if (rc == 0)
    TRACE(TR_HT, "GET Auth infor for Admin %s (%s): %d/%d/%d %d:%d:%d\n", name, *loggedOff ? "off" : "on",
          lastSeen->mon, lastSeen->day, lastSeen->year + 1900, lastSeen->hour, lastSeen->min, lastSeen->sec);
  return rc;
}

void SetAuthInfo(const char* name, PackedDate lastSeen, int loggedOff) {
  htVars* v = Vars();
  if (v == nullptr) return;
  TRACE(TR_HT, "SETTING Auth infor for Admin %s (%s): %d/%d/%d %d:%d:%d\n", name, loggedOff ? "off" : "on",
        lastSeen.mon, lastSeen.day, lastSeen.year + 1900, lastSeen.hour, lastSeen.min, lastSeen.sec);
  pkAcquireMutex(&v->mutex);
  htAuthElement* e = v->list;
  while (e != nullptr && std::strcmp(e->name, name) != 0) e = e->link;
  if (e == nullptr) {
    e = static_cast<htAuthElement*>(pkAllocTracked(__FILE__, __LINE__, sizeof(htAuthElement)));
    if (e == nullptr) {
      pkReleaseMutex(&v->mutex);
      outMsgf(132, __FILE__, __LINE__, "htAuthElement", static_cast<int>(sizeof(htAuthElement)));
      return;
    }
    std::snprintf(e->name, sizeof e->name, "%s", name);
    e->link = v->list;
    v->list = e;
  }
  e->lastSeen = lastSeen;
  e->loggedOff = loggedOff;
  pkReleaseMutex(&v->mutex);
}

void RemoveAuthInfo(const char* name) {
  htVars* v = Vars();
  if (v == nullptr) return;
  TRACE(TR_HT, "REMOVE AUTH Info for %s\n", name);
  pkAcquireMutex(&v->mutex);
  for (htAuthElement** at = &v->list; *at != nullptr; at = &(*at)->link)
    if (std::strcmp((*at)->name, name) == 0) {
      htAuthElement* gone = *at;
      *at = gone->link;
      pkFreeTracked(__FILE__, __LINE__, gone);
      break;
    }
  pkReleaseMutex(&v->mutex);
}

namespace {

// HtExtractAdminInfo; `endedOut` (when given) tells that the token checked
// out but its sign-on has ended.
void Extract(char* url, char* nameOut, PackedDate* stampOut, char* tokenOut, unsigned char* signOnOut,
             bool* endedOut) {
  if (endedOut != nullptr) *endedOut = false;
  nameOut[0] = '\0';
  *stampOut = DATE_NONE;
  if (tokenOut != nullptr) tokenOut[0] = '\0';
  if (std::strncmp(url, "/ADMIN/", 7) != 0) return;
  const char* nameStart = url + 7;
  const char* slash = std::strchr(nameStart, '/');
  if (slash == nullptr || slash == nameStart || slash - nameStart >= HT_NAME_SIZE) return;
  char name[HT_NAME_SIZE];
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(slash - nameStart), nameStart);
  const char* tokenStart = slash + 1;
  const char* tokenEnd = std::strchr(tokenStart, '/');
  if (tokenEnd == nullptr) tokenEnd = tokenStart + std::strlen(tokenStart);
  size_t tokenLength = static_cast<size_t>(tokenEnd - tokenStart);
  if (tokenLength != static_cast<size_t>(kTokenDigits)) return;
  char password[ADM_PASSWORD_SIZE] = "";
  if (StoredPassword(name, password) != 0) return;
  unsigned char signOn[HT_SIGNON_KEY_SIZE];
  PackedDate stamp = DATE_NONE;
  bool good = OpenToken(tokenStart, tokenLength, name, password, signOn, &stamp);
  pkWipe(password, sizeof password);
  if (good && !IsLive(signOn, name)) {
    TRACE(TR_HT, "The sign-on of a token for Admin %s has ended\n", name);
    good = false;
    if (endedOut != nullptr) *endedOut = true;
    *stampOut = stamp;
  }
  if (!good) {
    pkWipe(signOn, sizeof signOn);
    return;
  }
  if (tokenOut != nullptr) {
    std::memcpy(tokenOut, tokenStart, tokenLength);
    tokenOut[tokenLength] = '\0';
  }
  if (signOnOut != nullptr) std::memcpy(signOnOut, signOn, sizeof signOn);
  pkWipe(signOn, sizeof signOn);
  std::memcpy(nameOut, name, std::strlen(name) + 1);
  *stampOut = stamp;
  TRACE(TR_HT, "EXTRACTED Auth infor for Admin %s : %d/%d/%d %d:%d:%d\n", name, stamp.mon, stamp.day,
        stamp.year + 1900, stamp.hour, stamp.min, stamp.sec);
  std::string rest = *tokenEnd != '\0' ? tokenEnd : "/";
  SetUrl(url, rest.c_str());
}

}  // namespace

void HtExtractAdminInfo(char* url, char* nameOut, PackedDate* stampOut, char* tokenOut, unsigned char* signOnOut) {
  Extract(url, nameOut, stampOut, tokenOut, signOnOut, nullptr);
}

int HtInsertAdminInfo(char* url, int urlSize, const char* name, PackedDate stamp, const unsigned char* signOn) {
  // The credential count is read before the password: a change between the
  // two ends the new sign-on rather than letting it outlive the change.
  uint64_t epoch = admAdminCredentialEpoch(name);
  char password[ADM_PASSWORD_SIZE] = "";
  if (StoredPassword(name, password) != 0) {
    TRACE(TR_HT, "Bad return code from admGetAdminPw()\n");
    return -1;
  }
  unsigned char key[HT_SIGNON_KEY_SIZE];
  bool fresh = signOn == nullptr;
  if (fresh) {
    if (desRandomBytes(key, sizeof key) != 0) {
      pkWipe(password, sizeof password);
      OUT_DIAG("No random bytes for a web sign-on.~");
      return -1;
    }
  } else {
    std::memcpy(key, signOn, sizeof key);
  }
  std::string token;
  bool made = MakeToken(name, password, key, stamp, &token);
  pkWipe(password, sizeof password);
  if (!made) {
    pkWipe(key, sizeof key);
    OUT_DIAG("No secret for web sign-on tokens.~");
    return -1;
  }
  if (fresh) AddLive(key, name, stamp, epoch);
  pkWipe(key, sizeof key);
  std::string rest = url;
  int n = std::snprintf(url, static_cast<size_t>(urlSize), "/ADMIN/%s/%s%s", name, token.c_str(), rest.c_str());
  pkWipe(token.data(), token.size());
  return n < urlSize ? 0 : -1;
}

void HtEndSignOn(const unsigned char* signOn) {
  LiveSignOns& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  std::erase_if(live.list, [&](const LiveSignOn& e) { return hmacEqual(e.key, signOn, HT_SIGNON_KEY_SIZE); });
}

void HtLogoffAdmin(const char* name) {
  SetAuthInfo(name, DATE_NONE, 1);
  // Every sign-on of the administrator ends for good.
  LiveSignOns& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  std::erase_if(live.list, [&](const LiveSignOn& e) { return std::strcmp(e.name, name) == 0; });
}

int HtLogin(HtLoginForm* form, HtContext** contextOut, char* expiryOut) {
  *contextOut = nullptr;
  if (expiryOut != nullptr) expiryOut[0] = '\0';
  if (form->name[0] == '\0' || std::strcmp(form->name, "SERVER_CONSOLE") == 0) return HT_REFUSED;
  UpperIn(form->name);
  UpperIn(form->password);
  // The checks of one administrator take turns with those of every other
  // door; the record is read in the turn, so a check queued behind the one
  // that locked the administrator finds it locked. A wrong password is
  // counted, then the turn ends after the delay, then the page answers.
  struct Turn {
    ~Turn() { smEndPasswordChecks(); }
  } turn;
  if (smBeginPasswordCheck(SM_CHECK_ADMIN, form->name) != 0) return HT_INTERNAL;
  char stored[ADM_PASSWORD_SIZE] = "";
  int storedLength = 0;
  int expired = 0;
  PackedDate last{};
  char notice[ADM_NOTICE_SIZE] = "";
  int rc = admOpenAdmin(form->name, stored, &storedLength, &expired, &last, notice);
  if (rc != 0) {
    pkWipe(stored, sizeof stored);
    switch (rc) {
      case ADM_ADMIN_NOT_REGISTERED: outMsgf(459, form->name); return HT_REFUSED;
      case ADM_ADMIN_LOCKED: return HT_LOCKED;
      case 11: return HT_NO_LOG;
      case 12: return HT_NO_DB;
      default: return HT_INTERNAL;
    }
  }
  bool authenticating = admAuthenticating() != 0;
  bool match = ConstantTimeEqual(form->password, static_cast<int>(std::strlen(form->password)), stored,
                                 storedLength);
  pkWipe(stored, sizeof stored);
  if (authenticating && !match) {
    admCloseAdmin(form->name);
    outMsgf(459, form->name);
    admUpdateAdminSignOn(form->name, 0);
    smFailPasswordCheck();
    return HT_REFUSED;
  }
  int result = HT_OK;
  if (expired && authenticating) {
    result = HT_EXPIRED;
    if (expiryOut != nullptr) std::snprintf(expiryOut, ADM_NOTICE_SIZE, "%s", notice);
  } else {
    admUpdateAdminSignOn(form->name, 1);
  }
  PackedDate local{};
  PackedDate gmt{};
  LocalAndGmtDate(&local, &gmt);
  char url[HT_LINE_MAX] = "/";
  if (HtInsertAdminInfo(url, sizeof url, form->name, gmt) != 0 || HtUrl2Context(url, contextOut) != 0) {
    admCloseAdmin(form->name);
    return HT_INTERNAL;
  }
  pkWipe(url, sizeof url);
  admCloseAdmin(form->name);
  SetAuthInfo(form->name, DATE_NONE, 0);
  return result;
}

int HtAuthUpdatePassword(HtPasswordForm* form, HtContext* context) {
  bool proxy = context->proxyMode != 0;
  context->proxyMode = 0;
  std::string written;
  HtContext2Url(context, &written);
  context->proxyMode = proxy ? 1 : 0;
  char url[HT_LINE_MAX];
  SetUrl(url, written.c_str());
  pkWipe(written.data(), written.size());
  char name[HT_NAME_SIZE];
  PackedDate stamp{};
  HtExtractAdminInfo(url, name, &stamp, nullptr);
  pkWipe(url, sizeof url);
  if (name[0] == '\0') return HT_REFUSED;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Error starting transaction.~");
    return HT_INTERNAL;
  }
  int rc = admSetAdminPw(t, name, form->newPassword, static_cast<int>(std::strlen(form->newPassword)));
  if (rc != 0) {
    tmAbort(t);
    return rc == 7 ? HT_REFUSED : HT_INTERNAL;
  }
  char tid[64] = "";
  tmPrtTid(t, tid);
  rc = tmEnd(t);
  if (rc == 0) return HT_OK;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
  } else {
    outMsgf(107, __FILE__, __LINE__, tid);
    OUT_DIAG("Error committing HT transaction.~");
  }
  return HT_INTERNAL;
}

}  // namespace ht

int htBeginSession(char* url, uint32_t sessionNumber, const char* platform, char* nameOut, int* opened,
                   int* log) {
  using namespace ht;
  *log = 0;
  *opened = 0;
  std::snprintf(nameOut, HT_NAME_SIZE, "?");
  PackedDate local{};
  PackedDate gmt{};
  LocalAndGmtDate(&local, &gmt);
  if (std::strncmp(url, "/file", 5) == 0 || std::strncmp(url, "/PWCHANGEFORM", 13) == 0) return HT_OK;
  int64_t timeout = 60 * static_cast<int64_t>(admGetWebTimeOut());
  char name[HT_NAME_SIZE];
  PackedDate stamp{};
  unsigned char signOn[HT_SIGNON_KEY_SIZE] = {};
  bool ended = false;
  Extract(url, name, &stamp, nullptr, signOn, &ended);
  // The sign-on key is no secret by itself (the code binds it), but it is
  // wiped on the way out all the same.
  struct WipeOnExit {
    unsigned char* bytes;
    ~WipeOnExit() { pkWipe(bytes, HT_SIGNON_KEY_SIZE); }
  } wipe{signOn};
  int session = static_cast<int>(sessionNumber);
  if (name[0] == '\0') {
    TRACE(TR_HT, "No userid in Signon for session %d\n", session);
    if (ended) {
      // A token of a sign-on that logged off or timed out leads to the
      // sign-on (or the time-out screen), as it did while it was live.
      bool timedOut = timeout != 0 && admAuthenticating() != 0 && SecondsBetween(stamp, gmt) > timeout;
      SetUrl(url, timedOut ? "/AuthTimedOut" : "/");
      return HT_AS_GET;
    }
    if (std::strcmp(url, "/SignOnPost") == 0) return HT_AS_POST;
    if (std::strcmp(url, "/banner/banner.frame") == 0 || std::strcmp(url, "/signon") == 0) return HT_AS_GET;
    if (std::strlen(url) <= 1) {
      SetUrl(url, "/");
      return HT_OK;
    }
    SetUrl(url, "/NoAuth");
    return HT_AS_GET;
  }
  std::snprintf(nameOut, HT_NAME_SIZE, "%s", name);
  PackedDate seen{};
  int loggedOff = 0;
  if (GetAuthInfo(name, &seen, &loggedOff) != 0) {
    *log = 1;
  } else {
    if (loggedOff) {
      TRACE(TR_HT, "Admin %s is loged off - forcing signon\n", name);
      SetUrl(url, "/");
      return HT_AS_GET;
    }
    if (IsNull(seen) || SecondsBetween(seen, local) > kLogSeconds) *log = 1;
  }
  if (timeout != 0 && admAuthenticating() != 0 && (IsNull(stamp) || SecondsBetween(stamp, gmt) > timeout)) {
    TRACE(TR_HT, "Admin %s authentication has timed out - forcing signon\n", name);
    TRACE(TR_HT, "GMT time now : %d/%d/%d %d:%d:%d\n", gmt.mon, gmt.day, gmt.year + 1900, gmt.hour, gmt.min,
          gmt.sec);
    TRACE(TR_HT, "URL time     : %d/%d/%d %d:%d:%d\n", stamp.mon, stamp.day, stamp.year + 1900, stamp.hour,
          stamp.min, stamp.sec);
    // A sign-on that timed out ends for good, whatever the time-out later.
    HtEndSignOn(signOn);
    SetUrl(url, "/AuthTimedOut");
    return HT_AS_GET;
  }
  char password[ADM_PASSWORD_SIZE] = "";
  int passwordLength = 0;
  int expired = 0;
  PackedDate last{};
  char notice[ADM_NOTICE_SIZE] = "";
  int rc = admOpenAdmin(name, password, &passwordLength, &expired, &last, notice);
  pkWipe(password, sizeof password);
  std::string path = PathAfterBits(url);
  // An expired password passes only for the password-change paths themselves.
  bool changing = path == "/NEWPASSWORD" || path == "/PWCHANGEFORM";
  if (rc == 0 && (!expired || admAuthenticating() == 0 || changing)) {
    *opened = 1;
    SetAuthInfo(name, local, 0);
    HtInsertAdminInfo(url, HT_LINE_MAX, name, stamp, signOn);
    return HT_OK;
  }
  if (rc == 0) {
    TRACE(TR_HT, "Admin %s password has expired off - forcing passchg\n", name);
    std::string target = "/PASSWORDCHANGE";
    if (notice[0] != '\0') {
      target += '/';
      target += notice;
    }
    SetUrl(url, target.c_str());
    HtInsertAdminInfo(url, HT_LINE_MAX, name, gmt, signOn);
    RemoveAuthInfo(name);
    admCloseAdmin(name);
    return HT_AS_GET;
  }
  *log = 0;
  RemoveAuthInfo(name);
  if (rc == ADM_ADMIN_NOT_REGISTERED) {
    outMsgf(423, session, name, platform);
    SetUrl(url, "/");
    return HT_AS_GET;
  }
  if (rc == ADM_ADMIN_LOCKED) {
    outMsgf(431, session, name, platform);
    SetUrl(url, "/LOCKED");
  } else {
    int number = rc == 11 ? 433 : rc == 12 ? 434 : rc == 13 ? 432 : rc == 20 ? 2186 : 435;
    outMsgf(number, session, name, platform);
    SetUrl(url, "/ERROR");
  }
  HtInsertAdminInfo(url, HT_LINE_MAX, name, gmt, signOn);
  return HT_AS_GET;
}

void htEndSession(const char* name) { admCloseAdmin(name); }
