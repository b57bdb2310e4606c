// A field guarded by a lock, written once without it and once with it: the
// clang build's thread-safety analysis must refuse the first write only.
#include "ostrel-fs/src/util/rwlock.hpp"
#include "ostrel-fs/src/util/thread_annotations.hpp"

struct Counted {
  ostrel_fs::util::RwLock<int> map;
  long ones OSTREL_GUARDED_BY(map) = 0;
};
void unguarded(Counted& c) { c.ones += 1; }
void guarded(Counted& c) {
  auto held = c.map.write();
  *held += 1;
  c.ones += 1;
}
