// Number formatting of the recovery plan file.
#include <cmath>
#include <cstdio>

#include "recovery/rvx.h"

void rvxPrFormatFloat(double value, char* buffer, int decimals) {
  if (buffer == nullptr) return;
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  double scale = std::pow(10.0, decimals);
  // Half up: a value half way between two results goes to the larger.
  double scaled = std::floor(std::fabs(value) * scale + 0.5);
  if (value < 0 && scaled != 0) scaled = -scaled;
  std::snprintf(buffer, 64, "%.*f", decimals, scaled / scale);
}
