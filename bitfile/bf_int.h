// Inside bitfile services: what several files of the component share.
#pragma once

#include "bitfile/bf.h"

namespace bf {

// The backup-set vector in force (see bfSetObjSetVector).
const BfObjSetVector& ObjSetVector();

}  // namespace bf
