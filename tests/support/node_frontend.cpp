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
// only), presenting itself as a current client (one that knows the
// node's Unicode-capable state). BACKUP stores each file under its whole
// path as a backup version in the node's file space "/zozclient": the
// high-level name is the file's absolute directory, the low-level name
// "/" and its last name; with the default management class of the node's
// active policy set, in transactions of at most as many files as the
// server's sign-on answer allows (TXNGROUPMAX). A file is read and sent in
// pieces as it is read; a file that cannot be read is reported and
// skipped, and the others go on. LIST prints one line per active version:
// its whole path. RESTORE asks for the active versions, in the order their
// data lie on the volumes, in lists of many objects and writes each under DIRECTORY followed by its whole path
// (directories created with mode 0700, files with mode 0600), its bytes
// written as they arrive, by a thread of its own, one file open at a time.
// An object's data are one byte that says they are
// not compressed, then the file's bytes. The exit status is 0, 1 when a
// file could not be read, stored or written (the others were), or 255 when
// the sign-on or the connection failed. Every refusal is printed with its
// reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/pk.h"
#include "contract/sm.h"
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

// One active version: its whole path (high-level name, then low-level
// name), its object id and, when asked for, where its data lie (the
// volume, then the position on it, of the query's restore-order key).
struct Version {
  std::string hl, ll;
  uint64_t id = 0;
  uint32_t volume = 0;
  uint64_t position = 0;
  std::string Path() const { return (hl == "/" ? "" : hl) + ll; }
};

// The restore-order key of a backup query answer: the two packed words of
// the basic answer (the volume id's low half, then the position's low
// word), or the volume and position of the enhanced answers.
void KeyOf(const Verb& v, Version* version) {
  if (v.bytes.size() < 49) return;
  const uint32_t w1 = zoztest::FourAt(v.bytes, 37), w2 = zoztest::FourAt(v.bytes, 41);
  if (v.code() == 0x0E) {
    version->volume = w1 >> 16;
    version->position = ((w1 & 0xFFFFu) << 16) | (w2 >> 16);
  } else {
    version->volume = w1;
    version->position = (static_cast<uint64_t>(w2) << 32) | zoztest::FourAt(v.bytes, 45);
  }
}

// The active versions of the file space, in the order of their paths;
// with `withPlace`, each with where its data lie.
std::vector<Version> Versions(NodeClient& node, const std::string& nodeName, int64_t fs, bool withPlace = false) {
  std::map<std::string, Version> byPath;
  zoztest::EndTxnAnswer end;
  Bytes query = zoztest::BackQryVerb(nodeName, static_cast<uint32_t>(fs), 1, kAny, kAny, 1);
  if (withPlace) query[35] = 1;  // give each answer its restore-order key
  for (const Verb& v : node.Query(query, &end, kBoundMs)) {
    Version version;
    version.hl = zoztest::TextAt(v, 9, 66);
    version.ll = zoztest::TextAt(v, 13, 66);
    version.id = (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    if (withPlace) KeyOf(v, &version);
    byPath[version.Path()] = version;
  }
  std::vector<Version> out;
  for (auto& [path, version] : byPath) out.push_back(version);
  return out;
}

// The high-level and low-level names of a file: its absolute directory
// and "/" with its last name.
void NamesOf(const std::string& file, std::string* hl, std::string* ll) {
  std::filesystem::path whole = std::filesystem::absolute(file).lexically_normal();
  std::string dir = whole.parent_path().string();
  *hl = dir.empty() ? "/" : dir;
  *ll = "/" + whole.filename().string();
}

// A file opened for its backup: its descriptor and size, or why not.
struct OpenedFile {
  int fd = -1;
  uint64_t size = 0;
  std::string error;
};

OpenedFile OpenForBackup(const std::string& file) {
  OpenedFile f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    f.error = std::strerror(errno);
    return f;
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    f.error = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
    ::close(f.fd);
    f.fd = -1;
    return f;
  }
  f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

// The outcome of sending one file's object.
enum class Sent { kOk, kReadFailed, kRefused, kConnection };

// Sends the object of `file` (opened in `f`): its header, then its data in
// pieces as they are read (at most one extended data verb's worth held at
// a time). A file that cannot be read to its announced size gives
// kReadFailed after its data were sent: the transaction must not commit.
Sent SendFile(NodeClient& node, const zoztest::BackInsFields& fields, const OpenedFile& f, std::string* error) {
  zoztest::BackInsFields header = fields;
  header.size = f.size + 1;
  if (!node.Send(zoztest::BackInsEnhancedVerb(header))) return Sent::kConnection;
  std::vector<uint8_t> buffer(zoztest::kExtendedDataPiece);
  buffer[0] = kPlainData;
  size_t held = 1;
  uint64_t left = f.size;
  bool readFailed = false;
  while (left > 0 || held > 0) {
    while (left > 0 && held < buffer.size()) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size() - held));
      ssize_t n = readFailed ? -1 : ::read(f.fd, buffer.data() + held, want);
      if (n < 0 && errno == EINTR && !readFailed) continue;
      if (n <= 0) {
        // The file shrank or could not be read: the announced bytes are
        // made up so that the verbs stay whole, and the object is dropped
        // with its transaction.
        if (!readFailed) *error = n < 0 ? std::strerror(errno) : "the file became shorter while it was read";
        readFailed = true;
        std::memset(buffer.data() + held, 0, want);
        n = static_cast<ssize_t>(want);
      }
      held += static_cast<size_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    if (!zoztest::SendDataVerbs(node.peer(), buffer.data(), held, true)) return Sent::kConnection;
    held = 0;
  }
  return readFailed ? Sent::kReadFailed : Sent::kOk;
}

// One transaction of the backup: the files from `first` on, at most
// `count`, less those marked in `skipped`. A file that cannot be opened is
// reported and marked skipped; one that fails while it is read is marked
// too, and the transaction is given up and sent again without it. 0, 1
// after a refusal, kFailed when the connection failed.
int BackupGroup(NodeClient& node, const zoztest::BackupPolicy& policy, int64_t fs,
                const std::vector<std::string>& files, size_t first, size_t count, std::vector<bool>& skipped) {
  for (;;) {
    if (!node.BeginTxn()) {
      std::cerr << "zozclient: the transaction could not begin (the connection failed)\n";
      return kFailed;
    }
    bool again = false;
    for (size_t i = first; i < first + count && !again; ++i) {
      if (skipped[i]) continue;
      const std::string& file = files[i];
      OpenedFile f = OpenForBackup(file);
      if (f.fd < 0) {
        std::cerr << "zozclient: cannot read " << file << " (" << f.error << "); skipped\n";
        skipped[i] = true;
        continue;
      }
      zoztest::BackInsFields fields;
      fields.fsId = static_cast<uint32_t>(fs);
      fields.mcId = policy.mcId;
      fields.cgId = policy.cgId;
      NamesOf(file, &fields.hl, &fields.ll);
      fields.objInfo = zoztest::ToBytes("zozclient");
      std::string error;
      Sent sent = SendFile(node, fields, f, &error);
      ::close(f.fd);
      if (sent == Sent::kConnection) {
        // The server ends a refused transaction with its reason.
        std::optional<zoztest::EndTxnAnswer> end = node.ReceiveEndTxn(20000);
        if (end) {
          std::cerr << "zozclient: " << file << " was refused (reason " << end->reason << ")\n";
          return 1;
        }
        std::cerr << "zozclient: " << file << " could not be sent (the connection failed)\n";
        return kFailed;
      }
      if (sent == Sent::kReadFailed) {
        std::cerr << "zozclient: cannot read " << file << " (" << error << "); skipped\n";
        skipped[i] = true;
        again = true;
      }
    }
    std::optional<zoztest::EndTxnAnswer> end = node.EndTxn(again ? 2 : 1, false, kBoundMs);
    if (!end) {
      std::cerr << "zozclient: no answer to the end of the transaction (the connection failed)\n";
      return kFailed;
    }
    if (again) continue;
    if (end->vote != 1) {
      std::cerr << "zozclient: the backup was not committed (reason " << end->reason << ")\n";
      return 1;
    }
    return 0;
  }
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
  std::vector<bool> skipped(files.size(), false);
  for (size_t first = 0; first < files.size(); first += group) {
    int rc = BackupGroup(node, policy, fs, files, first, std::min(group, files.size() - first), skipped);
    if (rc != 0) {
      size_t stored = 0;
      for (size_t i = 0; i < first; ++i) stored += skipped[i] ? 0 : 1;
      if (stored > 0) std::cout << stored << " files backed up\n";
      return rc;
    }
  }
  const size_t missed = static_cast<size_t>(std::count(skipped.begin(), skipped.end(), true));
  std::cout << files.size() - missed << " files backed up\n";
  if (missed > 0) {
    std::cout << missed << " files could not be read\n";
    return 1;
  }
  return 0;
}

int List(NodeClient& node, const std::string& nodeName) {
  int64_t fs = FileSpace(node, false);
  if (fs < 0) return 0;
  for (const Version& v : Versions(node, nodeName, fs)) std::cout << v.Path() << "\n";
  return 0;
}

// The place under `directory` of a version's whole path, its directories
// made (mode 0700): empty when the path names a place outside the
// directory or through a link, or a directory cannot be made. `made` holds
// the directories this restore made or found, each checked once: the files
// of a directory do not make and look at every directory on their way again.
std::string PlaceOf(const std::string& directory, const std::string& path, std::set<std::string>* made) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "." || part == "..") return "";
    if (!part.empty()) parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return "";
  std::string place = directory;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    place += "/" + parts[i];
    if (made->count(place) != 0) continue;
    if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) return "";
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    made->insert(place);
  }
  return place + "/" + parts.back();
}

// The files a restore writes, by object id: each created at its first
// bytes, the object's first byte (the one that says the data are not
// compressed) left out. `first` belongs to the session's thread, the
// others to the writer's until it has drained.
struct RestoredFile {
  std::string place;
  int fd = -1;
  bool first = true;
  bool created = false;
  bool failed = false;
};

bool WriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Opens the file for its next bytes: made anew (emptied) the first time,
// then added to.
bool OpenRestored(RestoredFile& f) {
  if (f.fd >= 0) return true;
  const int flags = f.created ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
  f.fd = ::open(f.place.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd >= 0) f.created = true;
  return f.fd >= 0;
}

void CloseRestored(RestoredFile& f) {
  if (f.fd >= 0 && ::close(f.fd) != 0) f.failed = true;
  f.fd = -1;
}

// The writer of a restore's files: a thread of its own creates, writes and
// closes them, so that the session takes the server's next object (and
// answers its Confirm, which the server waits for) while the last one is
// still being written. The pieces wait in a queue of a bounded size
// (Write waits while it is full); a file is closed when the pieces of
// another one begin, or when the queue is drained.
class FileWriter {
 public:
  FileWriter() : thread_([this] { Run(); }) {}
  ~FileWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands over `length` bytes of `file` (copied).
  void Write(RestoredFile* file, const uint8_t* bytes, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queued_ < kMostQueued || pieces_.empty(); });
    pieces_.push_back({file, std::vector<uint8_t>(bytes, bytes + length)});
    queued_ += length;
    lock.unlock();
    wake_.notify_one();
  }
  // Waits until every piece handed over is written and its file closed.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    wake_.notify_one();
    drained_.wait(lock, [&] { return !draining_; });
  }

 private:
  static constexpr size_t kMostQueued = 16u << 20;
  struct Piece {
    RestoredFile* file;
    std::vector<uint8_t> bytes;
  };
  void Run() {
    RestoredFile* open = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pieces_.empty() || draining_ || stop_; });
      if (pieces_.empty()) {
        if (open != nullptr) CloseRestored(*open);
        open = nullptr;
        if (draining_) {
          draining_ = false;
          drained_.notify_all();
        }
        if (stop_) return;
        continue;
      }
      Piece piece = std::move(pieces_.front());
      pieces_.pop_front();
      lock.unlock();
      if (open != piece.file && open != nullptr) CloseRestored(*open);
      open = piece.file;
      RestoredFile& f = *piece.file;
      if (!f.failed && (!OpenRestored(f) || !WriteAll(f.fd, piece.bytes.data(), piece.bytes.size())))
        f.failed = true;
      const size_t written = piece.bytes.size();
      piece.bytes = {};
      lock.lock();
      queued_ -= written;
      room_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, room_, drained_;
  std::deque<Piece> pieces_;  // under mutex_, as the three below
  size_t queued_ = 0;
  bool draining_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Objects a restore asks for in one list: the most one ObjRtrv carries (a
// short verb of at most 32,768 bytes, its list at most 32,758 bytes of
// 8-byte entries), so that the list's own start and end (its transaction,
// its first look-ups, its aborts) come as seldom as they can.
constexpr size_t kRestoreList = 4094;

int Restore(NodeClient& node, const std::string& nodeName, const std::string& directory) {
  int64_t fs = FileSpace(node, false);
  if (fs < 0) return 0;
  // The versions are asked for in the order their data lie in (volume by
  // volume, each from its start), so that one restore reads each volume
  // once instead of going back and forth between them in name order; the
  // members of one aggregate (one place) in the order of their object ids,
  // the order they were stored in.
  std::vector<Version> versions = Versions(node, nodeName, fs, true);
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    if (a.volume != b.volume) return a.volume < b.volume;
    return a.position != b.position ? a.position < b.position : a.id < b.id;
  });
  int status = 0;
  std::set<std::string> made;
  FileWriter writer;
  for (size_t first = 0; first < versions.size(); first += kRestoreList) {
    const size_t last = std::min(versions.size(), first + kRestoreList);
    std::map<uint64_t, RestoredFile> files;
    std::map<uint64_t, std::string> paths;
    std::vector<zoztest::RtrvEntry> entries;
    for (size_t i = first; i < last; ++i) {
      const Version& v = versions[i];
      std::string place = PlaceOf(directory, v.Path(), &made);
      if (place.empty()) {
        std::cerr << "zozclient: " << v.Path() << " names no place under " << directory << "; not restored\n";
        status = 1;
        continue;
      }
      files[v.id].place = place;
      paths[v.id] = v.Path();
      entries.push_back({v.id, 0, 0});
    }
    if (entries.empty()) continue;
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got = node.RetrieveStreamed(
        zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs,
        [&](uint64_t id, const uint8_t* bytes, size_t length) {
          auto it = files.find(id);
          if (it == files.end()) return true;
          RestoredFile& f = it->second;
          if (f.first && length > 0) {
            f.first = false;
            if (bytes[0] == kPlainData) {
              ++bytes;
              --length;
            }
          }
          if (length > 0) writer.Write(&f, bytes, length);
          return true;
        });
    writer.Drain();
    std::map<uint64_t, int> statusOf;
    for (const zoztest::RetrievedObject& o : got) statusOf[o.id] = o.status;
    for (auto& [id, f] : files) {
      auto s = statusOf.find(id);
      // Status 5: a version without data, an empty file.
      const bool came = s != statusOf.end() && (s->second == 0 || s->second == 5);
      if (came && !f.failed && !f.created && !OpenRestored(f)) f.failed = true;
      CloseRestored(f);
      if (!came) {
        std::cerr << "zozclient: " << paths[id] << " could not be restored\n";
        if (f.created) ::unlink(f.place.c_str());
        status = 1;
      } else if (f.failed) {
        std::cerr << "zozclient: cannot write " << f.place << "\n";
        status = 1;
      } else {
        std::cout << paths[id] << "\n";
      }
    }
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
  // A current client's level: it knows the conversions of the node's
  // names (capability 3) and is Unicode capable (14), so a node that such
  // a client signed on as before does not take it for a down-level one.
  o.caps = {3, 14};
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
