// A user-exit module for the event receiver tests: its orvaV3UserExit
// appends each 3,404-byte event record to the file that
// ZOZ_TEST_USEREXIT_OUT names, and loading it writes a mark to the file that
// ZOZ_TEST_USEREXIT_LOADED names, so a test sees whether it was loaded.
#include <cstdio>
#include <cstdlib>

namespace {
void Append(const char* variable, const void* bytes, size_t length) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::fwrite(bytes, 1, length, file);
  std::fclose(file);
}
}  // namespace

__attribute__((constructor)) static void Loaded() { Append("ZOZ_TEST_USEREXIT_LOADED", "loaded\n", 7); }

#ifndef ZOZ_TEST_NO_ENTRY
extern "C" void orvaV3UserExit(void* record) { Append("ZOZ_TEST_USEREXIT_OUT", record, 3404); }
#endif
