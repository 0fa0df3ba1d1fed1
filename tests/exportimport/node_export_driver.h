// The test-side export driver of the node-data round trips and of the
// export benchmark. The source server is this program in the server role
// with the driver's halves as its helpers (tests/support/road_child.h). A
// requester on the source's administrative session takes a node's objects
// through the inventory export (XIPrepParms, then XIQryObject) in retrieve
// order; the test builds the stream's records from them; the driver writes
// those records, each object record followed by the object's data read from
// the source's pool by XiExportObject, onto FILE volumes of a device class
// or over an import session that it opens on a target server.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exportimport/ex.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/road_child.h"
#include "tests/support/verb_client.h"

namespace nodeexport {

constexpr uint8_t kXIArchive = 112;
constexpr uint8_t kXIBackup = 113;
constexpr uint8_t kXIPrepParms = 118;
constexpr uint8_t kXIPrepParmsResp = 119;
constexpr uint8_t kXIQryObject = 122;
constexpr uint8_t kXIQryObjectResp = 123;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// The driver's input: entries of an 8-byte object id, a 4-byte length and
// a record. An entry whose object id is not 0 is followed on the stream by
// that object's data (its own logical file, also when it lies in an
// aggregate with others).
// ---------------------------------------------------------------------------

inline void PutEntry(std::string* out, uint64_t object, const exstream::Bytes& record) {
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(object >> (8 * i)));
  uint32_t n = static_cast<uint32_t>(record.size());
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(n >> (8 * i)));
  out->append(record.begin(), record.end());
}

// ---------------------------------------------------------------------------
// The driver (in the source)
// ---------------------------------------------------------------------------

// Writes the entries through the record's open stream: 0 or the first
// failure, with the step it failed in.
inline int WriteEntries(XiParms* r, const std::string& entries, std::string* step) {
  auto number = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(entries[at + static_cast<size_t>(i)]);
    return v;
  };
  int rc = 0;
  for (size_t at = 0; rc == 0 && at + 12 <= entries.size();) {
    uint64_t object = number(at, 8);
    uint32_t length = static_cast<uint32_t>(number(at + 8, 4));
    at += 12;
    if (at + length > entries.size()) {
      *step = "entry";
      return -100;
    }
    *step = "write";
    rc = XiWriteExportData(r, reinterpret_cast<const unsigned char*>(entries.data() + at), length);
    at += length;
    if (rc == 0 && object != 0) {
      *step = "object " + std::to_string(object);
      r->headerLength = 0;
      rc = XiExportObject(r, static_cast<uint32_t>(object), static_cast<uint32_t>(object >> 32));
    }
  }
  return rc;
}

// Runs the export of the entries through `r` (its carrier set) as a process
// of the server, as the export command's runs: "rc closed step", then the
// volumes written, a line each.
inline std::string RunExport(XiParms* r, const std::string& entries) {
  if (procBeginProcess(r->processName, r, xiQuery, xiCancel, xiQueryCounts, &r->processNumber, r->command,
                       nullptr) !=
      0) {
    XiFreeRecord(r);
    return "process\n";
  }
  std::string step = "open";
  int rc = XiOpenExportStream(r);
  if (rc == 0) rc = WriteEntries(r, entries, &step);
  char** volumes = nullptr;
  int closed = XiCloseExportStream(r, &volumes);
  std::string answer = std::to_string(rc) + " " + std::to_string(closed) + " " + step + "\n";
  for (char** v = volumes; v != nullptr && *v != nullptr; ++v) answer += std::string(*v) + "\n";
  if (volumes != nullptr) PK_FREE(volumes);
  procEndProcess(r->processNumber, rc == 0 && closed == 0);
  XiFreeRecord(r);
  return answer;
}

// "vol-export" names the device class, "vol-export.stream" holds the
// entries; the answer goes to "vol-exported".
inline void ExportToVolumes() {
  std::string devClass;
  std::ifstream("vol-export") >> devClass;
  std::string entries = ReadWhole("vol-export.stream");
  std::remove("vol-export");
  XiParms* r = XiCreateRecord("EXPORT NODE", "EXPORT NODE");
  if (r == nullptr) {
    zoztest::TellFile("vol-exported", "create\n");
    return;
  }
  std::snprintf(r->devClass, sizeof(r->devClass), "%s", devClass.c_str());
  zoztest::TellFile("vol-exported", RunExport(r, entries));
}

// "srv-export" names the target server, the administrator and the merge
// option, "srv-export.stream" holds the entries; the driver opens the
// import on the target and writes the stream on that session, whose end
// comes with the stream's close. "srv-exported" gets the opening's result,
// then the export's answer.
inline void ExportToServer() {
  std::istringstream req(ReadWhole("srv-export"));
  std::string target, admin;
  int merge = 0;
  req >> target >> admin >> merge;
  std::string entries = ReadWhole("srv-export.stream");
  std::remove("srv-export");
  SmServSess* outbound = nullptr;
  int opened = smXiSetupServer2ServerExport(target.c_str(), admin.c_str(), 79, 0, 0, merge, 0, &outbound);
  if (opened != 0) {
    zoztest::TellFile("srv-exported", std::to_string(opened) + "\n");
    return;
  }
  XiParms* r = XiCreateRecord("EXPORT NODE", "EXPORT NODE");
  if (r == nullptr) {
    smXiCloseExportSession(outbound);
    zoztest::TellFile("srv-exported", "0\ncreate\n");
    return;
  }
  r->outbound = outbound;
  zoztest::TellFile("srv-exported", "0\n" + RunExport(r, entries));
}

// ---------------------------------------------------------------------------
// The requester (in the test)
// ---------------------------------------------------------------------------

inline zoztest::Bytes VerbWithTexts(uint8_t code, size_t fixed,
                                    const std::vector<std::pair<size_t, std::string>>& texts,
                                    const std::vector<std::pair<size_t, uint32_t>>& fours = {}) {
  zoztest::Bytes head(fixed), data;
  for (const auto& [at, v] : fours) zoztest::PutFour(head, at, v);
  for (const auto& [at, text] : texts) {
    zoztest::PutTwo(head, at, static_cast<uint32_t>(data.size()));
    zoztest::PutTwo(head, at + 2, static_cast<uint32_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  zoztest::Bytes body(head.begin() + 4, head.end());
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(code, body);
}

// The file-space selection block of XIPrepParms: names and Unicode names.
inline std::string FsBlock(const std::string& names, const std::string& unicode) {
  zoztest::Bytes block(12);
  std::string texts = names + unicode;
  zoztest::PutTwo(block, 0, 12);
  zoztest::PutTwo(block, 2, static_cast<uint32_t>(names.size()));
  zoztest::PutTwo(block, 4, static_cast<uint32_t>(12 + names.size()));
  zoztest::PutTwo(block, 6, static_cast<uint32_t>(unicode.size()));
  zoztest::PutTwo(block, 8, static_cast<uint32_t>(12 + texts.size()));
  zoztest::PutTwo(block, 10, 0);
  return std::string(block.begin(), block.end()) + texts;
}

// One object as the inventory export describes it.
struct Described {
  bool archive = false;
  std::string fs, hl, ll, owner, description;
  uint64_t objId = 0, bitfileId = 0;
  bool active = false;
  // A backup version's peer group: its type (0 for none), the leader's
  // object id and, on the leader, the number of the group's objects.
  uint8_t groupType = 0;
  uint64_t groupLeader = 0;
  uint32_t groupCount = 0;
};

inline Described Decode(const zoztest::Verb& v) {
  auto text = [&](size_t at, size_t area) {
    size_t offset = zoztest::TwoAt(v.bytes, at), n = zoztest::TwoAt(v.bytes, at + 2);
    if (area + offset + n > v.bytes.size()) return std::string("<outside>");
    return std::string(v.bytes.begin() + static_cast<long>(area + offset),
                       v.bytes.begin() + static_cast<long>(area + offset + n));
  };
  auto eight = [&](size_t at) {
    return (static_cast<uint64_t>(zoztest::FourAt(v.bytes, at)) << 32) | zoztest::FourAt(v.bytes, at + 4);
  };
  Described d;
  d.archive = v.code() != kXIBackup;
  size_t area = d.archive ? 75 : 91;
  d.fs = text(8, area);
  d.hl = text(13, area);
  d.ll = text(17, area);
  d.owner = text(29, area);
  if (d.archive) {
    d.description = text(33, area);
    d.bitfileId = eight(41);
    d.objId = eight(49);
  } else {
    d.bitfileId = eight(37);
    d.objId = eight(45);
    d.active = true;
    for (int i = 0; i < 7; ++i) d.active = d.active && v.bytes[66 + static_cast<size_t>(i)] == 0xFF;
    if (v.bytes.size() >= 90) {
      d.groupType = v.bytes[77];
      d.groupLeader = eight(78);
      d.groupCount = zoztest::FourAt(v.bytes, 86);
    }
  }
  return d;
}

// `node`'s objects of every file space, as the inventory export of the
// server at `port` sends them (in their order), to `admin`: nullopt, with
// the step in *error, when a verb failed.
inline std::optional<std::vector<Described>> Describe(int port, const std::string& admin, const std::string& password,
                                                      const std::string& node, std::string* error,
                                                      int boundMs = 60000) {
  zoztest::VerbClient client;
  if (!admintest::SignOnAsAdmin(client, port, admin, password)) {
    *error = "sign-on";
    return std::nullopt;
  }
  auto prep = [&](uint32_t listType, const std::string& pattern) {
    if (!client.Send(VerbWithTexts(kXIPrepParms, 37, {{18, "EXPORT NODE"}, {22, ""}, {26, pattern}},
                                   {{4, 77}, {10, 1}, {14, listType}})))
      return -1;
    std::optional<zoztest::Verb> v = client.Receive(boundMs);
    return v && v->code() == kXIPrepParmsResp && v->bytes.size() > 4 ? v->bytes[4] : -1;
  };
  int rc = prep(3, node);
  const char* list = "nodes";
  if (rc == 0) {
    rc = prep(4, FsBlock("*", "*"));
    list = "file spaces";
  }
  if (rc != 0) {
    *error = std::string("XIPrepParms ") + list + " " + std::to_string(rc);
    return std::nullopt;
  }
  if (!client.Send(VerbWithTexts(kXIQryObject, 12, {}, {{4, 1}}))) {
    *error = "XIQryObject";
    return std::nullopt;
  }
  std::vector<Described> out;
  for (;;) {
    std::optional<zoztest::Verb> v = client.Receive(boundMs);
    if (!v) {
      *error = "no answer to XIQryObject";
      return std::nullopt;
    }
    if (v->code() == kXIQryObjectResp) {
      if (v->bytes.size() <= 4 || v->bytes[4] != 0) {
        *error = "XIQryObjectResp " + std::to_string(v->bytes.size() > 4 ? v->bytes[4] : -1);
        return std::nullopt;
      }
      return out;
    }
    if (v->code() == kXIBackup || v->code() == kXIArchive) out.push_back(Decode(*v));
  }
}

// The object records of `described` as entries, in their order, each
// followed by its data: the size of each from `sizeOf`; a file-space
// name that is not ASCII goes into the stream with its Unicode tag; a peer
// group's members name their leader by the source's object id, as the
// leader's record carries it.
inline void PutObjectEntries(std::string* entries, const std::vector<Described>& described,
                             const std::function<uint64_t(const Described&)>& sizeOf) {
  const std::string tag(exstream::kUnicodeTag, 8);
  int minute = 0;
  for (const Described& d : described) {
    exstream::ObjectFields f;
    f.fileSpace = d.fs;
    bool ascii = std::all_of(d.fs.begin(), d.fs.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && (d.fs.size() < tag.size() || d.fs.compare(d.fs.size() - tag.size(), tag.size(), tag) != 0))
      f.fileSpace += tag;
    f.hl = d.hl;
    f.ll = d.ll;
    f.owner = d.owner;
    f.exportId = d.objId;
    f.minutes = minute++;
    f.size = sizeOf(d);
    f.description = d.description;
    f.active = d.active;
    f.groupType = d.groupType;
    f.leaderId = d.groupLeader;
    f.groupCount = d.groupCount;
    // The described bitfile is the aggregate that holds the object (its
    // first file's id); the data are the object's own.
    PutEntry(entries, f.size != 0 ? d.objId : 0,
             (d.archive ? exstream::ArchiveRecord(f) : exstream::BackupRecord(f)).Build());
  }
}

}  // namespace nodeexport
