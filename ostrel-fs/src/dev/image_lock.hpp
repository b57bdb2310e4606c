#pragma once
// Locks on image files, so that two programs never change one image at once
// and no program reads an image while another changes it.
//
// A writer holds an exclusive lock for as long as it has the image open, a
// reader a shared one; a lock that cannot be had is refused at once, never
// waited for. The locks are open-file-description locks (fcntl F_OFD_SETLK):
// they belong to the open file, not to the process, so a process that forks
// (a daemon, a server with a helper process) keeps the lock in whichever
// process still has the file open, and a second open of the same image in one
// process conflicts with the first, as it should. Record locks (F_SETLK) would
// be lost across fork and dropped by closing any other descriptor of the
// file; flock cannot say who holds it. The host does not tell who holds an
// open-file-description lock either, so the holders are looked up in
// /proc/PID/fdinfo, which lists the locks of each open file.
//
// The locks are advisory: they keep out every program that asks for them
// (every verb of this tool), not one that writes the file without asking.

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace ostrel_fs::dev {

enum class ImageLock {
  // No lock is taken.
  None,
  // Readers: any number of them together, no writer meanwhile.
  Shared,
  // A writer: alone.
  Exclusive,
};

// The error of a lock that another process holds. Its value is the process
// id of a holder, or 0 when the host does not say; the message reads "the
// image is in use by process 1234" ("... by another process").
const std::error_category& image_in_use_category() noexcept;

// Takes `lock` on the whole of the open file `fd`, at once or not at all.
// Nothing for ImageLock::None and on success; an `image_in_use_category`
// error when another open file holds a lock that conflicts. A host that
// cannot lock this file at all (a file system without locks) is no refusal:
// the file is then used unlocked.
std::error_code lock_image(int fd, ImageLock lock);

// The processes that hold an open file of `fd`'s file with a lock on it of
// the kind given (exclusive or any), as far as /proc shows them; sorted.
std::vector<pid_t> lock_holders(int fd, bool exclusive_only);

// Whether a writer (a read-write mount, create, ...) holds the image at
// `path` now, and which process, where the host tells it: its pid, 0 when a
// writer holds it but the host does not say who, -1 when no writer holds it
// or the file cannot be opened.
pid_t image_writer(const std::string& path);

}  // namespace ostrel_fs::dev
