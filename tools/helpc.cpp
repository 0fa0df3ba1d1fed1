// The help compiler: reads the help source and writes the help file that
// HELP reads (tools/help_file.h gives the layout).
//   helpc SOURCE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/help_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: helpc SOURCE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "helpc: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream source;
  source << in.rdbuf();
  std::vector<helpfile::Topic> topics = helpfile::Parse(source.str());
  if (topics.empty() || topics.size() > 65535) {
    std::fprintf(stderr, "helpc: %s: no topics, or too many\n", argv[1]);
    return 1;
  }
  std::string bytes = helpfile::Build(topics);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "helpc: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
