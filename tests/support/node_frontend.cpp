// zozclient: a command-line backup client over the project's client node
// (tests/support/node_client). Built with the tests; not a part of the
// product.
//
//   zozclient -port=PORT -node=NAME -passwordfile=FILE backup FILE...
//   zozclient -port=PORT -node=NAME -passwordfile=FILE list
//   zozclient -port=PORT -node=NAME -passwordfile=FILE restore DIRECTORY
//
// Signs on to 127.0.0.1:PORT as the client node NAME with the password read
// from FILE (its first line; the file should be readable by its owner
// only). BACKUP stores each file, by its last name, as a backup version in
// the node's file space "/zozclient", with the default management class of
// the node's active policy set, in transactions of at most as many files as
// the server's sign-on answer allows (TXNGROUPMAX). LIST prints one
// line per active version: its name. RESTORE writes each active version
// into DIRECTORY under its name, created with mode 0600. An object's data
// are one byte that says they are not compressed, then the file's bytes.
// The exit status is
// 0, 1 when a file could not be read, stored or written, or 255 when the
// sign-on or the connection failed. Every refusal is printed with its
// reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "session/sm.h"
#include "tests/support/node_client.h"

namespace {

using zoztest::Bytes;
using zoztest::NodeClient;
using zoztest::Verb;

constexpr int kFailed = 255;
constexpr int kBoundMs = 600000;  // the longest one answer may take
constexpr const char* kFileSpace = "/zozclient";
const std::string kAny = "\x18";  // the protocol's match-anything pattern
constexpr uint8_t kPlainData = 0;   // the first byte of an object's data: not compressed

void Wipe(std::string* s) {
  if (!s->empty()) pkWipe(s->data(), s->size());
  s->clear();
}

// What a SignOnResp result code means to the user of this client.
std::string SignOnRefusal(int result) {
  switch (result) {
    case SIGNON_TOO_MANY_SESSIONS: return "the server has as many sessions as it allows";
    case SIGNON_PASSWORD_EXPIRED: return "the node's password has expired";
    case SIGNON_UNKNOWN_ID: return "the node is not registered";
    case SIGNON_DISABLED: return "the server does not accept client sessions now (DISABLE SESSIONS)";
    case SIGNON_OPENREG_NOT_ALLOWED: return "the node is not registered and the server does not register nodes";
    case SIGNON_LEVEL_TOO_LOW:
      return "this client is down-level for the node: a client that stores Unicode names has signed on as the "
             "same node before, and the node's file spaces are kept in that form (message 428 on the server; "
             "register another node for this client)";
    case SIGNON_LEVEL_TOO_HIGH: return "this client is of a later level than the server accepts";
    case SIGNON_LOCKED: return "the node is locked";
    case SIGNON_NO_MEMORY: return "the server has no memory for the session";
    case SIGNON_INTERNAL_ERROR: return "the server met an internal error";
    case SIGNON_UNICODE_NOT_POSSIBLE: return "the node's file spaces cannot be used by this client";
    default: return "see the server's console for its message";
  }
}

int Usage() {
  std::cerr << "usage: zozclient -port=PORT -node=NAME -passwordfile=FILE backup FILE... | list | restore DIRECTORY\n";
  return kFailed;
}

// The id of the node's file space "/zozclient", adding it when `add` is
// set and it is not there; -1 when there is none.
int64_t FileSpace(NodeClient& node, bool add) {
  zoztest::EndTxnAnswer end;
  for (int round = 0; round < 2; ++round) {
    for (const Verb& v : node.Query(zoztest::FSQryVerb("", kFileSpace), &end, kBoundMs))
      if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == kFileSpace) return zoztest::FourAt(v.bytes, 8);
    if (!add || round > 0) break;
    zoztest::FSAddFields f;
    f.name = kFileSpace;
    if (!node.BeginTxn() || !node.Send(zoztest::FSAddVerb(f))) return -1;
    std::optional<zoztest::EndTxnAnswer> a = node.EndTxn(1, false, kBoundMs);
    if (!a) return -1;
    if (a->vote != 1) {
      std::cerr << "zozclient: the file space " << kFileSpace << " was refused (reason " << a->reason << ")\n";
      return -1;
    }
  }
  return -1;
}

// The active versions of the file space, by name.
std::map<std::string, uint64_t> Versions(NodeClient& node, const std::string& nodeName, int64_t fs) {
  std::map<std::string, uint64_t> ids;
  zoztest::EndTxnAnswer end;
  for (const Verb& v :
       node.Query(zoztest::BackQryVerb(nodeName, static_cast<uint32_t>(fs), 1, "/", kAny, 1), &end, kBoundMs))
    ids[zoztest::TextAt(v, 13, 66)] =
        (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
  return ids;
}

std::string LastName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One transaction of the backup: the files from `first` on, at most
// `count`. 0, 1 after a refusal or a file that cannot be read, kFailed when
// the connection failed.
int BackupGroup(NodeClient& node, const zoztest::BackupPolicy& policy, int64_t fs,
                const std::vector<std::string>& files, size_t first, size_t count) {
  if (!node.BeginTxn()) {
    std::cerr << "zozclient: the transaction could not begin (the connection failed)\n";
    return kFailed;
  }
  for (size_t i = first; i < first + count; ++i) {
    const std::string& file = files[i];
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "zozclient: cannot read " << file << "\n";
      node.EndTxn(2, false, kBoundMs);
      return 1;
    }
    // The object's data begin with the byte that says they are not
    // compressed (a server refuses data whose first byte says they are,
    // from a client that does not compress); the file's bytes follow.
    Bytes data(1, kPlainData);
    data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = policy.mcId;
    f.cgId = policy.cgId;
    f.hl = "/";
    f.ll = "/" + LastName(file);
    f.objInfo = zoztest::ToBytes("zozclient");
    if (!node.BackIns(f, data, true, true)) {
      // The server ends a refused transaction with its reason.
      std::optional<zoztest::EndTxnAnswer> end = node.ReceiveEndTxn(20000);
      if (end) {
        std::cerr << "zozclient: " << file << " was refused (reason " << end->reason << ")\n";
        return 1;
      }
      std::cerr << "zozclient: " << file << " could not be sent (the connection failed)\n";
      return kFailed;
    }
  }
  std::optional<zoztest::EndTxnAnswer> end = node.EndTxn(1, false, kBoundMs);
  if (!end) {
    std::cerr << "zozclient: no answer to the end of the transaction (the connection failed)\n";
    return kFailed;
  }
  if (end->vote != 1) {
    std::cerr << "zozclient: the backup was not committed (reason " << end->reason << ")\n";
    return 1;
  }
  return 0;
}

int Backup(NodeClient& node, const std::string& nodeName, const std::vector<std::string>& files, int groupMax) {
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, nodeName, kBoundMs);
  if (!policy.found) {
    std::cerr << "zozclient: the node's active policy set names no backup copy group\n";
    return 1;
  }
  int64_t fs = FileSpace(node, true);
  if (fs < 0) {
    std::cerr << "zozclient: the file space " << kFileSpace << " could not be added\n";
    return 1;
  }
  // At most as many files a transaction as the server takes.
  const size_t group = groupMax > 0 ? static_cast<size_t>(groupMax) : files.size();
  for (size_t first = 0; first < files.size(); first += group) {
    int rc = BackupGroup(node, policy, fs, files, first, std::min(group, files.size() - first));
    if (rc != 0) {
      if (first > 0) std::cout << first << " files backed up\n";
      return rc;
    }
  }
  std::cout << files.size() << " files backed up\n";
  return 0;
}

int List(NodeClient& node, const std::string& nodeName) {
  int64_t fs = FileSpace(node, false);
  if (fs < 0) return 0;
  for (const auto& [name, id] : Versions(node, nodeName, fs)) std::cout << name.substr(1) << "\n";
  return 0;
}

int Restore(NodeClient& node, const std::string& nodeName, const std::string& directory) {
  int64_t fs = FileSpace(node, false);
  if (fs < 0) return 0;
  std::map<std::string, uint64_t> versions = Versions(node, nodeName, fs);
  int status = 0;
  for (const auto& [name, id] : versions) {
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        node.Retrieve(zoztest::ObjRtrvVerb(11, {{id, 0, 0}}, false), &end, kBoundMs);
    // Status 5: a version without data, an empty file.
    if (got.empty() || (got[0].status != 0 && got[0].status != 5)) {
      std::cerr << "zozclient: " << name.substr(1) << " could not be restored\n";
      status = 1;
      continue;
    }
    // A name from the server never leaves the directory.
    std::string last = LastName(name);
    if (last.empty() || last == "." || last == "..") {
      status = 1;
      continue;
    }
    // The file is what follows the object's first byte.
    Bytes& data = got[0].data;
    if (!data.empty() && data[0] == kPlainData) data.erase(data.begin());
    std::string path = directory + "/" + last;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    size_t at = 0;
    while (written && at < got[0].data.size()) {
      ssize_t n = ::write(fd, got[0].data.data() + at, got[0].data.size() - at);
      if (n <= 0) written = false;
      else at += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
      std::cerr << "zozclient: cannot write " << path << "\n";
      status = 1;
      continue;
    }
    std::cout << last << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string nodeName, passwordFile;
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    std::string a = argv[at];
    if (a.rfind("-port=", 0) == 0) port = std::atoi(a.c_str() + 6);
    else if (a.rfind("-node=", 0) == 0) nodeName = a.substr(6);
    else if (a.rfind("-passwordfile=", 0) == 0) passwordFile = a.substr(14);
    else return Usage();
  }
  if (port <= 0 || nodeName.empty() || passwordFile.empty() || at >= argc) return Usage();
  for (char& c : nodeName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string action = argv[at++];
  std::vector<std::string> rest(argv + at, argv + argc);
  if ((action == "backup" && rest.empty()) || (action == "restore" && rest.size() != 1) ||
      (action == "list" && !rest.empty()) || (action != "backup" && action != "list" && action != "restore"))
    return Usage();

  std::string password;
  {
    std::ifstream in(passwordFile);
    if (!in || !std::getline(in, password) || password.empty()) {
      std::cerr << "zozclient: no password in " << passwordFile << "\n";
      return kFailed;
    }
  }
  NodeClient node;
  if (!node.Connect(port)) {
    Wipe(&password);
    std::cerr << "zozclient: cannot connect to port " << port << "\n";
    return kFailed;
  }
  zoztest::NodeSignOnOptions o;
  o.name = nodeName;
  o.password = password;
  Wipe(&password);
  zoztest::NodeSignOn outcome;
  bool signedOn = node.SignOn(o, &outcome);
  Wipe(&o.password);
  if (!signedOn) {
    if (outcome.result > 0)
      std::cerr << "zozclient: the sign-on of " << nodeName << " was refused (result " << outcome.result
                << "): " << SignOnRefusal(outcome.result) << "\n";
    else if (outcome.authResult >= 0)
      std::cerr << "zozclient: the sign-on of " << nodeName << " was refused (authentication result "
                << outcome.authResult << "): the password in " << passwordFile << " is not the node's\n";
    else
      std::cerr << "zozclient: the sign-on of " << nodeName << " was refused (no answer; see the server's console)\n";
    return kFailed;
  }
  int status = action == "backup" ? Backup(node, nodeName, rest, outcome.txnGroupMax)
               : action == "list" ? List(node, nodeName)
                                  : Restore(node, nodeName, rest[0]);
  node.SignOff();
  return status;
}
