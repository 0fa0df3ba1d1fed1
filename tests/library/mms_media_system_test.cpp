// QUERY MEDIA on the server-role program: the volumes of a sequential pool
// whose device class names an automated library, listed in each format, a
// fully named volume ending the scan, the command lines (to the requester,
// to a command file, and refused for a file named by a link), the answer
// when nothing qualifies, the MEDIA table's null columns, and MOVE MEDIA
// releasing the volumes outside the library for check-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/session/admin_test_support.h"
#include "tests/support/server_role.h"

namespace {

// Types a command and waits, bounded, for `until` in what follows it.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& until, size_t* from) {
  return zoztest::TypeAndWait(server, command, until, 60000, from);
}

TEST(MediaServerRole, QueryMediaListsThePoolVolumesOutsideTheLibrary) {
  zoztest::ServerRole server;
  ASSERT_TRUE(server.Start()) << server.output();
  size_t from = 0;
  const char* setup[][2] = {
      {"define library lib1 libtype=scsi", "BQX8400I"},
      {"define devclass tapec devtype=lto library=lib1", "BQX2203I"},
      {"define stgpool tp tapec maxscratch=0", "BQX2200I"},
      {"define volume tp VOL1", "BQX2206I"},
      {"define volume tp VOL2", "BQX2206I"},
  };
  for (const auto& s : setup) ASSERT_TRUE(Type(server, s[0], s[1], &from)) << s[0] << "\n" << server.output();

  const std::string file = server.dir() + "/media.cmds";
  const std::string link = server.dir() + "/media.link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const struct {
    std::string command;
    const char* until;      // the last text of the answer
    const char* contains;   // also in the answer
    const char* absent;     // never in the answer
  } cases[] = {
      {"query media * stg=tp", "VOL2       Mountable not in library     ?",
       "VOL1       Mountable not in library     ?", "BQX2034E"},
      {"query media VOL1 stg=tp format=detailed", "Date of the last read:", "Status: Empty", "VOL2"},
      {"query media * stg=tp format=macro", " move media VOL2 \\\n     primstgpool=TP",
       " move media VOL1 \\\n     primstgpool=TP", "Mountable"},
      {"query media * stg=tp format=gui", "VOL2", "State Code: 9", "BQX2034E"},
      {"query media * stg=tp wherestate=mountableinlib", "BQX2034E", "", "VOL1"},
      {"query media * stg=tp wherestatus=full", "BQX2034E", "", "VOL1"},
      {"query media * stg=tp whereaccess=readonly", "BQX2034E", "", "VOL1"},
      {"query media * stg=tp days=1", "BQX2034E", "", "VOL1"},
      {"query media * stg=nopool", "BQX2034E", "", "VOL1"},
      {"query media * stg=tp format=cmd cmd=\"checkin libvolume lib1 &VOL status=private\"",
       "checkin libvolume lib1 VOL2 status=private", "checkin libvolume lib1 VOL1 status=private", "BQX2034E"},
      {"query media * stg=tp format=cmd cmd=\"label &VOL\" cmdfilename=" + file, "BQX6763I", "", "label"},
      {"query media * stg=tp format=cmd cmd=\"label &VOL\" cmdfilename=" + link, "BQX6777E", "", "BQX6763I"},
      {"query media * stg=tp format=cmd cmd=\"label &VOL\" cmdfilename=/tmp/outside.cmds", "BQX6777E", "BQX9583E",
       "BQX6763I"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(Type(server, c.command, c.until, &from)) << server.output();
    const size_t begin = from;
    // A query that answers with 2034 marks the end of the answer before.
    ASSERT_TRUE(Type(server, "query media nothing stg=tp", "BQX2034E", &from)) << server.output();
    const std::string text = server.process()->out().substr(begin, from - begin);
    if (c.contains[0] != '\0') {
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
  // The MEDIA table (over an administrative session: the console cannot
  // run SELECT): both volumes are outside the library and have no
  // location, so LIB_NAME and LOCATION are null.
  ASSERT_TRUE(Type(server, "register admin sqladmin sqlpw", "BQX2068I", &from)) << server.output();
  std::string text =
      admintest::Ask(server.port(), "SQLADMIN", "SQLPW",
                     "select volume_name, state, stgpool_name from media where lib_name is null and location is null");
  EXPECT_NE(text.find("VOL1"), std::string::npos) << text;
  EXPECT_NE(text.find("VOL2"), std::string::npos) << text;
  EXPECT_NE(text.find("MOUNTABLENOTINLIB"), std::string::npos) << text;
  text = admintest::Ask(server.port(), "SQLADMIN", "SQLPW", "select volume_name from media where lib_name is not null");
  EXPECT_EQ(text.find("VOL1"), std::string::npos) << text;

  // MOVE MEDIA releases the empty volumes outside the library for check-in;
  // a released volume is not listed again.
  ASSERT_TRUE(Type(server, "move media * stg=tp wherestate=mountablenotinlib", "BQX0611I", &from))
      << server.output();
  // The command says which process it started once the process is under
  // way, which may have ended by then.
  EXPECT_TRUE(server.process()->waitForOutput("BQX0609I", 30000, from)) << server.output();
  text = server.process()->out().substr(from);
  EXPECT_NE(text.find("Volume VOL1 has been moved from MOUNTABLENOTINLIB"), std::string::npos) << text;
  EXPECT_NE(text.find("2 volumes were processed"), std::string::npos) << text;
  ASSERT_TRUE(Type(server, "query media * stg=tp", "BQX2034E", &from)) << server.output();
  text = server.process()->out().substr(from);
  EXPECT_EQ(text.find("VOL1"), std::string::npos) << text;

  std::ifstream written(file);
  const std::string lines((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "label VOL1\nlabel VOL2\n");
  server.Halt();
}

}  // namespace
