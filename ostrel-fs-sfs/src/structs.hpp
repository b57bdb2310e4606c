#pragma once
// The records moved to the format core; this header keeps the old include
// path working for code outside the project.
#include "ostrel-fs-sfs/src/format/records.hpp"
