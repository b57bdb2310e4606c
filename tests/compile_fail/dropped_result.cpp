// Must not compile cleanly: a result of a virtual operation dropped without a
// word. The test that compiles this file passes only when the compiler warns
// about the discarded `FsResult`.

#include "ostrel-fs/src/vfs.hpp"

void drop_results(ostrel_fs::vfs::INode& inode) {
  inode.sync_all();
  inode.resize(0);
}
