// Writes the seed corpus of import_driver_fuzz into the folder given: an
// options byte and an export stream of definitions (domains, sets, classes,
// copy groups, administrators with authorities, nodes, option sets) in the
// newest and an old stream version, with and without replace, and a stream
// that reaches its first object.
#include <cstdio>
#include <string>

#include "fuzz/seed_support.h"
#include "tests/support/export_stream_writer.h"

namespace {

using exstream::Ebcdic;
using exstream::Record;

// Builds the definitions in dependency order: the domain comes before its policy set, class and
// copy group, and the administrator and node before the authority that joins them. The version
// goes into the header record alone; the other records are the same for each version. Names and
// descriptions are converted to EBCDIC, while the two password fields are written as plain bytes.
exstream::Stream Definitions(int version) {
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(version, 0, "SRCSRV"))
      .Add(Record(exstream::kDomain, 16).Text(4, Ebcdic("DOMA")).Text(8, Ebcdic("Domain \"A\"")).U16(12, 30).U16(14, 365))
      .Add(Record(exstream::kPolicySet, 17).Text(4, Ebcdic("DOMA")).Text(8, Ebcdic("SETA")).Text(12, Ebcdic("set")).U8(16, 1))
      .Add(Record(exstream::kMgmtClass, 22)
               .Text(4, Ebcdic("DOMA"))
               .Text(8, Ebcdic("SETA"))
               .U8(12, 1)
               .Text(13, Ebcdic("DEFAULT"))
               .Text(17, Ebcdic("class"))
               .U8(21, 1))
      .Add(Record(exstream::kCopyGroup, 43)
               .Text(4, Ebcdic("DOMA"))
               .Text(8, Ebcdic("SETA"))
               .U8(12, 1)
               .Text(13, Ebcdic("DEFAULT"))
               .Text(17, Ebcdic("STANDARD"))
               .U16(21, 0)
               .U16(27, 4)
               .U16(29, 2)
               .U16(31, 1)
               .U16(33, 30)
               .U16(35, 60)
               .U16(37, 365)
               .Text(39, Ebcdic("BACKUPPOOL")))
      .Add(Record(exstream::kAdmin, 22).Text(4, Ebcdic("ADM2")).Text(8, "PW").Text(12, Ebcdic("it's")).U16(16, 0))
      .Add(Record(exstream::kSysAuth, 8).Text(4, Ebcdic("ADM2")))
      .Add(Record(exstream::kNode, 56)
               .Text(4, Ebcdic("NODE1"))
               .Text(8, Ebcdic("DOMA"))
               .Text(12, "NODEPW")
               .Text(16, Ebcdic("first node"))
               .U16(24, 1))
      .Add(Record(exstream::kClientOwnerAuth, 12).Text(4, Ebcdic("ADM2")).Text(8, Ebcdic("NODE1")))
      .Add(Record(exstream::kOptSet, 12).Text(4, Ebcdic("OPTS1")).Text(8, Ebcdic("options")));
  // No trailer is added here, so the caller can close the stream or append further records.
  return s;
}

// The options byte goes in front of the stream because the fuzz target takes its first byte as
// options and the rest as the stream. A file that can't be opened is skipped.
void Write(const std::string& folder, const std::string& name, unsigned char options, const exstream::Bytes& bytes) {
  std::string path = folder + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fputc(options, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (!SeedFolderArgument(argc, argv, &folder)) return 2;
  // Options 0x00 sets no flag and starts the rotation at answer 0, a plain success.
  Write(folder, "definitions_v12", 0x00, Definitions(12).Add(exstream::TrailerRecord()).bytes());
  // 0x09 is bit 0 (replace) plus 9 >> 3 = 1, so the first answer is the table saying the object
  // exists.
  Write(folder, "definitions_v12_replace", 0x09, Definitions(12).Add(exstream::TrailerRecord()).bytes());
  // 0x14 is bit 2 (preview) plus 20 >> 3 = 2, so the first answer is "not found".
  Write(folder, "definitions_v5_preview", 0x14, Definitions(5).Add(exstream::TrailerRecord()).bytes());
  // 0x18 sets no flag and starts at answer 3, "not supported". The stream ends with an archive
  // object and its data in place of a trailer.
  Write(folder, "object_first", 0x18,
        Definitions(12).Add(Record(exstream::kArchive, 65).Text(4, Ebcdic("NODE1"))).AddData("data").bytes());
  return 0;
}
