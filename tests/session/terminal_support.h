// Helpers of the console tests: a pseudo-terminal that stands for the
// terminal the program's local console is read from and written to.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace consoletest {

// A pseudo-terminal of `columns` columns (24 rows): 0, or -1.
inline int OpenTerminal(int columns, int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return -1;
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
  if (*slave < 0) return -1;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  return ioctl(*master, TIOCSWINSZ, &size);
}

}  // namespace consoletest
