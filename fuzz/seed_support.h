// Shared by the seed writers (the *_seeds programs): their one argument, the
// folder the seed corpus is written into.
#pragma once

#include <cstdio>
#include <string>

// Sets *folder from the command line; on a wrong count prints the usage and
// returns false, and the writer ends with 2.
inline bool SeedFolderArgument(int argc, char** argv, std::string* folder) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return false;
  }
  *folder = argv[1];
  return true;
}
