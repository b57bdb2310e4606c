#include "ostrel-fs-sfs/src/lib.hpp"
