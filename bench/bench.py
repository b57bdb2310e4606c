#!/usr/bin/env python3
"""Times `tamblet create` and `tamblet read` against other image builders.

Generates deterministic workloads (once; later runs reuse them), runs every
row several times with the sources in the page cache, fsyncs each row's
output inside its timing, and prints per workload each row's median wall
time, its ratio to `tamblet create` and its peak resident memory, followed by
a check of the speed targets. Started by bench/run.sh; see doc/benchmark.md.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30
IMAGE_BYTES = 512 * MIB  # what `tamblet create` always makes
GENERATOR_VERSION = "1"

# --- workloads -------------------------------------------------------------

POOL_BYTES = 16 * MIB


def random_pool():
    return random.Random(20261222).randbytes(POOL_BYTES)


def content(pool, serial, size):
    """`size` bytes (at most the pool's size) unique to `serial`: a slice of
    the pool behind an 8-byte serial number, so no two files are equal (image
    builders that share equal files would otherwise gain an unfair edge)."""
    head = serial.to_bytes(8, "little")
    if size <= 8:
        return head[:size]
    body = size - 8
    start = (serial * 7919 * 64) % (POOL_BYTES - body + 1)
    return head + pool[start:start + body]


def write_big_file(path, size, pool, serial):
    chunk = 16 * MIB
    with open(path, "wb") as out:
        done = 0
        while done < size:
            piece = min(chunk, size - done)
            out.write(content(pool, serial + done // chunk, piece))
            done += piece


def write_files(folder, names_sizes, pool):
    for serial, (name, size) in enumerate(names_sizes):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content(pool, serial, size))


def w4_sizes():
    # 0 B, then 199 sizes spread evenly on a log scale from 1 B to 4 MiB.
    return [0] + [round((4 * MIB) ** (i / 198)) for i in range(199)]


WORKLOADS = {
    "W1": ("one 400 MiB file", lambda d, p: write_big_file(os.path.join(d, "large.bin"), 400 * MIB, p, 1)),
    "W2": ("2,000 x 64 KiB", lambda d, p: write_files(d, [(f"m{i:04d}.bin", 64 << 10) for i in range(2000)], p)),
    "W3": ("20,000 x 1 KiB, one folder", lambda d, p: write_files(d, [(f"f{i:05d}.txt", 1024) for i in range(20000)], p)),
    "W4": ("200 files, 0 B - 4 MiB", lambda d, p: write_files(d, [(f"s{i:03d}.dat", s) for i, s in enumerate(w4_sizes())], p)),
    # Empty files: 100,000 inode blocks fit a 512 MiB volume, a data block each would not.
    "W5": ("100,000 empty files, one folder", lambda d, p: write_files(d, [(f"e{i:06d}", 0) for i in range(100000)], p)),
    "W6": ("one 2 GiB file", lambda d, p: write_big_file(os.path.join(d, "huge.bin"), 2 * GIB, p, 1)),
    "X1": ("a tree of 3,000 files, 0 B - 4 MiB, 810 MiB, in 60 folders", lambda d, p: write_tree(d, p)),
    "X2": ("one 1 GiB file", lambda d, p: write_big_file(os.path.join(d, "one.bin"), GIB, p, 1)),
}

# The workloads of the inspecting verbs: an image is packed from them
# (untimed) and taken apart again; the others are built into images.
INSPECT_WORKLOADS = ("X1", "X2")


def write_tree(folder, pool):
    """60 folders of 50 files each, the sizes of W4 over and over (810 MiB):
    a tree to extract, as /usr/lib is one."""
    sizes = w4_sizes()
    serial = 0
    for f in range(60):
        sub = os.path.join(folder, f"d{f:02d}")
        os.makedirs(sub)
        names_sizes = [(f"x{i:02d}.bin", sizes[(f * 50 + i) * 7 % len(sizes)]) for i in range(50)]
        for name, size in names_sizes:
            with open(os.path.join(sub, name), "wb") as out:
                out.write(content(pool, serial, size))
            serial += 1


def prepare_workload(data_dir, key):
    folder = os.path.join(data_dir, key)
    stamp = os.path.join(data_dir, f"{key}.done")
    if os.path.exists(stamp) and open(stamp).read() == GENERATOR_VERSION:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f"generating {key} ({WORKLOADS[key][0]}) in {folder}", flush=True)
    WORKLOADS[key][1](folder, random_pool())
    with open(stamp, "w") as out:
        out.write(GENERATOR_VERSION)
    return folder


def folder_stats(folder):
    files, total = 0, 0
    for at, _, names in os.walk(folder):
        files += len(names)
        total += sum(os.path.getsize(os.path.join(at, n)) for n in names)
    return files, total


# --- rows ------------------------------------------------------------------

class Row:
    """One command line: `setup` runs untimed before each run (fresh output),
    `argv` is timed, and `outputs` are fsync'ed inside the timing."""

    def __init__(self, label, argv, outputs, setup=None, expect_fail=False, stdout=None):
        self.label, self.argv, self.outputs = label, argv, outputs
        self.setup, self.expect_fail, self.stdout = setup, expect_fail, stdout


def fresh_file(path):
    def make():
        if os.path.exists(path):
            os.unlink(path)
        open(path, "wb").close()
    return make


def absent(path):
    def remove():
        if os.path.exists(path):
            os.unlink(path)
    return remove


def run_pack(tamblet):
    """How to call `tamblet pack`, read from its help: the order of its
    source and image arguments, and --quiet where it has it; None when the
    tool's help lists no `pack` subcommand."""
    def help_of(*argv):
        try:
            return subprocess.run([tamblet, *argv], capture_output=True, timeout=30, text=True).stdout
        except (OSError, subprocess.TimeoutExpired):
            return ""
    if not any(line.split()[:1] == ["pack"] for line in help_of("--help").splitlines()):
        return None
    text = help_of("pack", "--help")
    usage = next((line for line in text.splitlines() if "Usage" in line), "")
    image_first = "IMAGE" in usage and "SRC" in usage and usage.index("IMAGE") < usage.index("SRC")
    quiet = ["--quiet"] if "--quiet" in text else []
    if image_first:
        return lambda img, src: [tamblet, "pack", *quiet, img, src]
    return lambda img, src: [tamblet, "pack", *quiet, src, img]


def create_row(label, key, src, out_dir, binary):
    name = f"{key}.img" if label == "tamblet" else f"{key}-{label}.img"
    img = os.path.join(out_dir, name)
    return Row(f"{label} create", [binary, "-s", src, "-t", out_dir, "-n", name, "create"],
               [img], fresh_file(img), expect_fail=(key == "W6"), stdout=subprocess.DEVNULL)


def read_row(create):
    """`read` of the image the create row `create` made."""
    binary, out_dir, name = create.argv[0], create.argv[4], create.argv[6]
    return Row(create.label.replace(" create", " read"), [binary, "-s", ".", "-t", out_dir, "-n", name, "read"],
               [], None, stdout=subprocess.DEVNULL)


def tar_of(src, out_dir, key):
    """A plain tar of the workload (made once, untimed), for the rows that
    pack an archive."""
    path = os.path.join(out_dir, f"{key}.tar")
    if not os.path.exists(path):
        subprocess.run(["tar", "--format=pax", "-cf", path, "-C", src, "."], check=True)
    return path


def mksquashfs_reads_tar():
    """Whether this mksquashfs has -tar (squashfs-tools 4.6 and later)."""
    try:
        text = subprocess.run(["mksquashfs", "-help"], capture_output=True, timeout=30, text=True)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "-tar" in text.stdout + text.stderr


def tar_rows(key, src, out_dir, tamblet, pack_argv):
    """`tamblet pack --tar` and `mksquashfs -tar` on the same plain archive."""
    if pack_argv is None or key not in TAR_WORKLOADS:
        return []
    archive = tar_of(src, out_dir, key)
    img = os.path.join(out_dir, f"{key}-tar.img")
    rows = [Row("tamblet pack --tar", [tamblet, "pack", "--quiet", "--tar", archive, img], [img], absent(img))]
    if shutil.which("mksquashfs") and mksquashfs_reads_tar():
        sq = os.path.join(out_dir, f"{key}-tar.sqfs")
        script = f'mksquashfs - "{sq}" -tar -noI -noD -noF -noX -noappend -quiet -no-progress < "{archive}"'
        rows.append(Row("mksquashfs -tar", ["sh", "-c", script], [sq], absent(sq)))
    elif shutil.which("mksquashfs"):
        print(f"  (mksquashfs here has no -tar: that row is left out)")
    return rows


# The workloads the archive rows run on.
TAR_WORKLOADS = ("W3",)


def rows_for(key, src, out_dir, tamblet, files, total, pack_argv, also):
    img = os.path.join(out_dir, f"{key}.img")
    sized = max(IMAGE_BYTES, (total * 5) // 4 + 64 * MIB)  # peers get room for W6 too
    inodes = files + 1024
    rows = [create_row("tamblet", key, src, out_dir, tamblet)]
    rows += [create_row(label, key, src, out_dir, binary) for label, binary in also]
    if pack_argv is not None:
        rows.append(Row("tamblet pack", pack_argv(img, src), [img], absent(img)))
        for label, binary in also:
            other = run_pack(binary)
            if other is not None:
                rows.append(Row(f"{label} pack", other(img, src), [img], absent(img)))
    rows += tar_rows(key, src, out_dir, tamblet, pack_argv)
    have = shutil.which
    if have("mke2fs"):
        rows.append(Row("mke2fs -d", ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", "-N", str(inodes),
                                      "-d", src, img, str(sized // 1024) + "k"], [img], absent(img)))
    if have("genext2fs"):
        rows.append(Row("genext2fs", ["genext2fs", "-B", "4096", "-b", str(sized // 4096), "-N", str(inodes),
                                      "-d", src, img], [img], absent(img)))
    if have("mkfs.fat") and have("mcopy") and files <= 20000:
        script = (f'mkfs.fat -F 32 -C "{img}" {sized // 1024} >/dev/null && '
                  f'cd "{src}" && find . -maxdepth 1 -type f -print0 | '
                  f'xargs -0 sh -c \'mcopy -Q -i "$0" "$@" ::/\' "{img}"')
        rows.append(Row("mkfs.fat + mcopy", ["sh", "-c", script], [img], absent(img)))
    if have("mksquashfs"):
        rows.append(Row("mksquashfs", ["mksquashfs", src, img, "-noI", "-noD", "-noF", "-noX", "-noappend",
                                       "-quiet", "-no-progress"], [img], absent(img)))
    if have("mkfs.erofs"):
        rows.append(Row("mkfs.erofs", ["mkfs.erofs", "--quiet", img, src], [img], absent(img)))
    cat_script = f'cd "{src}" && find . -maxdepth 1 -type f -print0 | xargs -0 cat > "{img}"'
    rows.append(Row("cat + fsync", ["sh", "-c", cat_script], [img], absent(img)))
    rows += mount_rows(key, src, out_dir, tamblet, also)
    return rows, img


def fresh_folder(path):
    def make():
        shutil.rmtree(path, ignore_errors=True)
        subprocess.run(["sync"], check=True)  # the last run's pages do not reach the disk in this one
    return make


def packed_image(tamblet, key, src, out_dir):
    """The image of the workload, packed once, untimed."""
    img = os.path.join(out_dir, f"{key}-packed.img")
    if not os.path.exists(img):
        subprocess.run([tamblet, "pack", "--quiet", src, img], check=True)
    return img


def extract_rows(key, src, out_dir, tamblet, also):
    """`tamblet extract` of the packed tree into a fresh folder against
    `unsquashfs` of a squashfs image of the same tree (both made untimed)."""
    img = packed_image(tamblet, key, src, out_dir)
    target = os.path.join(out_dir, f"{key}-extracted")
    rows = [Row(f"{label} extract", [binary, "extract", img, target], [], fresh_folder(target))
            for label, binary in [("tamblet", tamblet), *also]]
    if shutil.which("mksquashfs") and shutil.which("unsquashfs"):
        sq = os.path.join(out_dir, f"{key}.sqfs")
        if not os.path.exists(sq):
            subprocess.run(["mksquashfs", src, sq, "-noI", "-noD", "-noF", "-noX", "-noappend", "-quiet",
                            "-no-progress"], check=True)
        rows.append(Row("unsquashfs", ["unsquashfs", "-q", "-n", "-d", target, sq], [], fresh_folder(target)))
    return rows


def verify_rows(key, src, out_dir, tamblet, also):
    """`tamblet verify` of the packed image against the folder, and `cmp` of
    the file with a copy extracted from the image (made untimed)."""
    img = packed_image(tamblet, key, src, out_dir)
    rows = [Row(f"{label} verify", [binary, "verify", img, src], []) for label, binary in [("tamblet", tamblet), *also]]
    copy = os.path.join(out_dir, f"{key}-copy")
    if not os.path.exists(copy):
        subprocess.run([tamblet, "extract", img, copy], check=True)
    name = os.listdir(src)[0]
    rows.append(Row("cmp", ["cmp", os.path.join(src, name), os.path.join(copy, name)], []))
    return rows


def inspect_rows(key, src, out_dir, tamblet, also):
    if key == "X1":
        return extract_rows(key, src, out_dir, tamblet, also)
    return verify_rows(key, src, out_dir, tamblet, also)


def mount_row(label, key, src, out_dir, binary):
    """`cp -a` of the workload into a fresh mount of an empty image, timed up
    to the end of the server (the image complete on the disk): the server runs
    in the foreground under the timed shell, so its memory counts too."""
    name = f"{key}-mount-{label}.img"
    img, mnt, empty = (os.path.join(out_dir, n) for n in (name, name + ".mnt", "empty-source"))

    def make():
        os.makedirs(empty, exist_ok=True)
        os.makedirs(mnt, exist_ok=True)
        fresh_file(img)()
        subprocess.run([binary, "-s", empty, "-t", out_dir, "-n", name, "create"], check=True,
                       stdout=subprocess.DEVNULL)
    script = (f'"{binary}" mount -f "{img}" "{mnt}" & pid=$!; '
              f'until mountpoint -q "{mnt}"; do sleep 0.005; done; '
              f'cp -a "{src}/." "{mnt}/"; fusermount3 -u "{mnt}"; wait $pid')
    return Row(f"{label} mount + cp", ["sh", "-c", script], [img], make)


def mount_rows(key, src, out_dir, tamblet, also):
    """The mount rows, where FUSE mounts can be made here (W6 is left out: a
    file of 4 GiB or more cannot be copied in, and 2 GiB takes long)."""
    if key == "W6" or not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
        return []
    return [mount_row(label, key, src, out_dir, binary)
            for label, binary in [("tamblet", tamblet), *also]]


def has_verb(tamblet, verb):
    try:
        text = subprocess.run([tamblet, "--help"], capture_output=True, timeout=30, text=True).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return any(line.split()[:1] == [verb] for line in text.splitlines())


def diff_row(tamblet, img):
    """`tamblet diff` of the image `create` made against a copy in which one
    byte of one file differs (made untimed, once); diff's status 1 counts as
    success."""
    copy = img + ".changed"

    def make():
        if os.path.exists(copy):
            return
        shutil.copyfile(img, copy)
        run = lambda *argv: json.loads(subprocess.run([tamblet, *argv], capture_output=True, text=True).stdout)
        first = next(e for e in run("ls", "--json", copy) if e["type"] == "file" and e["size"] > 0)
        block = run("stat", "--json", copy, first["path"])["data_blocks"][0]
        with open(copy, "r+b") as f:
            f.seek(block * 4096)
            byte = f.read(1)
            f.seek(block * 4096)
            f.write(bytes([byte[0] ^ 0xFF]))
    script = f'"{tamblet}" diff "{img}" "{copy}" >/dev/null; test $? -eq 1'
    return Row("tamblet diff", ["sh", "-c", script], [], make), copy


# Where the faults of the repair row go: an inode's link count is the 16-bit
# field at byte 6 of its block, its first content block the 32-bit field at
# byte 12; block b's bit in the free map (set: free) is bit b % 8 of byte
# b / 8 from block 2 on.
NLINKS_AT = 6
DIRECT_AT = 12
FREE_MAP_AT = 2 * 4096


def repair_row(tamblet, img):
    """`tamblet repair` (undo file included) of a copy of the image `create`
    made with 1,000 faults: 400 link counts one too high and 600 content
    blocks of other files marked free (none next to another, so each is its
    own fault). The damaged
    image is made once, untimed, and copied back before each run; repair's
    status 1 (repaired) counts as success. None when the image has fewer than
    1,000 files."""
    damaged, work = img + ".damaged", img + ".repair"
    files = [e for e in json.loads(subprocess.run([tamblet, "ls", "--json", img], capture_output=True,
                                                  text=True).stdout) if e["type"] == "file"]
    if len(files) < 1000:
        return None, []
    shutil.copyfile(img, damaged)
    with open(damaged, "r+b") as f:
        for e in files[:400]:
            f.seek(e["inode"] * 4096 + NLINKS_AT)
            links = int.from_bytes(f.read(2), "little")
            f.seek(e["inode"] * 4096 + NLINKS_AT)
            f.write((links + 1).to_bytes(2, "little"))
        content = []
        for e in files[400:]:
            f.seek(e["inode"] * 4096 + DIRECT_AT)
            content.append(int.from_bytes(f.read(4), "little"))
        content.sort()
        apart = [b for k, b in enumerate(content) if k == 0 or b > content[k - 1] + 1]
        for block in apart[::2][:600]:
            f.seek(FREE_MAP_AT + block // 8)
            byte = f.read(1)[0]
            f.seek(FREE_MAP_AT + block // 8)
            f.write(bytes([byte | 1 << (block % 8)]))

    def fresh():
        shutil.copyfile(damaged, work)
        if os.path.exists(work + ".undo"):
            os.unlink(work + ".undo")
    script = f'"{tamblet}" repair --quiet "{work}" >/dev/null; test $? -eq 1'
    return Row("tamblet repair", ["sh", "-c", script], [work, work + ".undo"], fresh), [damaged]


TIME = "/usr/bin/time"


def run_once(row, timeout, peak_file):
    """One timed run. The peak memory comes from /usr/bin/time: a child forked
    from this interpreter would count the interpreter's memory as its own."""
    if row.setup:
        row.setup()
    start = time.monotonic()
    proc = subprocess.Popen([TIME, "-f", "%M", "-o", peak_file] + row.argv, stdout=row.stdout if row.stdout is not None else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    deadline = start + timeout
    status, usage = 0, None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)  # the measured command too, not only /usr/bin/time
            os.wait4(proc.pid, 0)
            return None
        time.sleep(0.002)
    for path in row.outputs:
        if os.path.exists(path):
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
    elapsed = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    with open(peak_file) as f:
        lines = f.read().split()
    return {"seconds": elapsed, "peak_kib": int(lines[-1]) if lines else 0,
            "status": os.waitstatus_to_exitcode(status), "stderr": err}


def measure(row, runs, timeout, peak_file):
    """A first run (warming the caches) decides how many runs follow: slow
    rows are run fewer times, and a row slower than a minute once."""
    first = run_once(row, timeout, peak_file)
    if first is None:
        return {"error": f"timed out after {timeout} s"}
    results = []
    repeat = runs if first["seconds"] < 10 else (3 if first["seconds"] < 60 else 0)
    for _ in range(repeat):
        one = run_once(row, timeout, peak_file)
        if one is None:
            return {"error": f"timed out after {timeout} s"}
        results.append(one)
    if not results:
        results = [first]
    failed = [r for r in results if r["status"] != 0]
    return {"median": statistics.median(r["seconds"] for r in results),
            "runs": [round(r["seconds"], 4) for r in results],
            "peak_kib": max(r["peak_kib"] for r in results),
            "status": failed[0]["status"] if failed else 0,
            "stderr": failed[0]["stderr"] if failed else "",
            "load": os.getloadavg()[0]}


# --- report ----------------------------------------------------------------

def fmt_row(label, m, base):
    if "error" in m:
        return f"  {label:<18} {m['error']}"
    ratio = f"{m['median'] / base:6.2f}x" if base else "     -"
    note = "" if m["status"] == 0 else f"  exit {m['status']}: {m['stderr'].splitlines()[-1] if m['stderr'] else ''}"
    return (f"  {label:<18} {m['median']:9.3f} s  {ratio}  {m['peak_kib'] / 1024:8.1f} MiB"
            f"  load {m['load']:4.1f}  runs {len(m['runs'])}{note}")


PEERS = ("mke2fs -d", "genext2fs", "mkfs.fat + mcopy", "mksquashfs", "mkfs.erofs", "cat + fsync",
         "mksquashfs -tar")


def check_targets(res):
    def med(w, label):
        m = res.get(w, {}).get(label)
        return m["median"] if m and "median" in m and m["status"] == 0 else None

    def mem(w, label):
        m = res.get(w, {}).get(label)
        return m["peak_kib"] / 1024 if m and "peak_kib" in m else None

    lines = []

    def target(text, ok):
        lines.append(f"  [{'met' if ok else 'MISSED' if ok is not None else 'n/a'}] {text}")

    t = lambda w: med(w, "tamblet create")
    ok = lambda *v: None if any(x is None for x in v) else True
    if ok(t("W3"), med("W3", "mkfs.erofs")):
        target("W3 faster than mkfs.erofs", t("W3") < med("W3", "mkfs.erofs"))
    if ok(t("W3"), med("W3", "cat + fsync")):
        target("W3 within 2x of cat + fsync", t("W3") <= 2 * med("W3", "cat + fsync"))
    if ok(t("W1"), med("W1", "cat + fsync")):
        target("W1 within 1.25x of cat + fsync", t("W1") <= 1.25 * med("W1", "cat + fsync"))
    if ok(t("W1"), med("W1", "mksquashfs")):
        target("W1 ahead of mksquashfs", t("W1") < med("W1", "mksquashfs"))
    if mem("W1", "tamblet create") is not None:
        target("W1 peak memory <= 64 MiB", mem("W1", "tamblet create") <= 64)
    if mem("W6", "tamblet create") is not None:
        target("W6 create refuses the 2 GiB file in <= 64 MiB", mem("W6", "tamblet create") <= 64
               and res["W6"]["tamblet create"].get("status", 0) != 0)
    if mem("W6", "tamblet pack") is not None:
        target("W6 pack peak memory <= 64 MiB", mem("W6", "tamblet pack") <= 64)
    for w in ("W2", "W4"):
        if t(w) is None:
            continue
        # cat + fsync is the limit the builders are measured against, not one of them.
        peers = {k: v for k, v in res.get(w, {}).items() if k in PEERS and k != "cat + fsync"}
        if not any(med(w, k) is not None for k in peers):
            continue
        slower = [k for k in peers if med(w, k) is not None and med(w, k) <= t(w)]
        target(f"{w} ahead of every other image builder" + (f" (not of {', '.join(slower)})" if slower else ""), not slower)
    if ok(t("W5"), t("W3")):
        target(f"W5 (100,000 files) at most 6x W3 ({t('W5') / t('W3'):.1f}x)", t("W5") <= 6 * t("W3"))
    if med("W3", "tamblet diff") is not None:
        target("diff of W3's image and a copy differing in one file under a second",
               med("W3", "tamblet diff") < 1)
    if med("W3", "tamblet repair") is not None:
        target("repair of W3's image with 1,000 faults under a second", med("W3", "tamblet repair") < 1)
    tar, folder = med("W3", "tamblet pack --tar"), med("W3", "tamblet pack")
    if ok(tar, folder):
        target(f"W3 pack --tar within 1.2x of pack of the folder ({tar / folder:.2f}x)", tar <= 1.2 * folder)
    if ok(tar, med("W3", "mksquashfs -tar")):
        target("W3 pack --tar ahead of mksquashfs -tar", tar < med("W3", "mksquashfs -tar"))
    if ok(med("W3", "tamblet read"), t("W3")):
        target("read of W3's root under a tenth of W3's create", med("W3", "tamblet read") < t("W3") / 10)
    if ok(folder, med("W3", "cat + fsync")):
        target(f"W3 pack at most cat + fsync ({folder / med('W3', 'cat + fsync'):.2f}x)",
               folder <= med("W3", "cat + fsync"))
    for w in ("W1", "W2", "W3", "W4", "W5"):
        pack = med(w, "tamblet pack")
        if ok(pack, t(w)):
            target(f"{w} pack no slower than create ({pack / t(w):.2f}x)", pack <= t(w))
    if mem("W5", "tamblet pack") is not None:
        target(f"W5 pack peak memory <= 24 MiB ({mem('W5', 'tamblet pack'):.1f})", mem("W5", "tamblet pack") <= 24)
    extract, unsquash = med("X1", "tamblet extract"), med("X1", "unsquashfs")
    if ok(extract, unsquash):
        target(f"X1 extract no slower than unsquashfs ({extract / unsquash:.2f}x)", extract <= unsquash)
    verify, compare = med("X2", "tamblet verify"), med("X2", "cmp")
    if ok(verify, compare):
        target(f"X2 verify no slower than cmp of the file and its copy ({verify / compare:.2f}x)",
               verify <= compare)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tamblet", required=True)
    ap.add_argument("--data", required=True, help="folder for generated workloads and images")
    ap.add_argument("--only", default=",".join(WORKLOADS), help="workloads, e.g. W1,W3,X1")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=int, default=3600)
    ap.add_argument("--tamblet-only", action="store_true", help="skip the peers")
    ap.add_argument("--rows", help="only the rows whose label holds one of these words, e.g. create,pack,cat")
    ap.add_argument("--json", help="also write the results here")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=BINARY",
                    help="also time create and read of another build, e.g. main=/path/to/tamblet")
    ap.add_argument("--out", help="folder for the images (default: out/ in the data folder)")
    args = ap.parse_args()

    tamblet = os.path.abspath(args.tamblet)
    data_dir = os.path.abspath(args.data)
    out_dir = os.path.abspath(args.out) if args.out else os.path.join(data_dir, "out")
    os.makedirs(out_dir, exist_ok=True)
    peak_file = os.path.join(data_dir, "peak.txt")
    pack_argv = run_pack(tamblet)
    also = [(a.split("=", 1)[0], os.path.abspath(a.split("=", 1)[1])) for a in args.also]
    print(f"tamblet: {tamblet}; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}")
    if pack_argv is None:
        print("tamblet pack: not available, skipped")
    results = {}
    for key in [k.strip() for k in args.only.split(",") if k.strip()]:
        src = prepare_workload(data_dir, key)
        files, total = folder_stats(src)
        if key in INSPECT_WORKLOADS:
            rows, img = inspect_rows(key, src, out_dir, tamblet, also), None
        else:
            rows, img = rows_for(key, src, out_dir, tamblet, files, total, pack_argv, also)
        if args.tamblet_only:
            rows = [r for r in rows
                    if r.argv[0] in (tamblet, *[b for _, b in also]) or r.label.endswith(" mount + cp")]
        if args.rows:
            words = [w.strip() for w in args.rows.split(",") if w.strip()]
            rows = [r for r in rows if any(w in r.label for w in words)]
        print(f"\n{key}: {WORKLOADS[key][0]} ({files} files, {total / MIB:.1f} MiB)"
              f"\n  {'row':<18} {'median':>11}  {'ratio':>7}  {'peak memory':>12}", flush=True)
        results[key] = {}
        base = None
        for row in rows:
            m = measure(row, args.runs, args.timeout, peak_file)
            results[key][row.label] = m
            # The ratios are to `tamblet create`, or to the inspecting verb's own row.
            if row.label in ("tamblet create", "tamblet extract", "tamblet verify") and "median" in m:
                base = m["median"]
            print(fmt_row(row.label, m, base), flush=True)
            if row.label.endswith(" create") and m.get("status") == 0:
                reading = read_row(row)
                results[key][reading.label] = measure(reading, args.runs, args.timeout, peak_file)
                print(fmt_row(reading.label, results[key][reading.label], base), flush=True)
            # The copy differs in one byte of a file with content: W5 has none.
            if row.label == "tamblet create" and m.get("status") == 0 and total > 0 and has_verb(tamblet, "diff"):
                comparing, copy = diff_row(tamblet, img)
                results[key][comparing.label] = measure(comparing, args.runs, args.timeout, peak_file)
                print(fmt_row(comparing.label, results[key][comparing.label], base), flush=True)
                os.unlink(copy)
            if row.label == "tamblet create" and m.get("status") == 0 and has_verb(tamblet, "repair"):
                mending, made = repair_row(tamblet, img)
                if mending is not None:
                    results[key][mending.label] = measure(mending, args.runs, args.timeout, peak_file)
                    print(fmt_row(mending.label, results[key][mending.label], base), flush=True)
                for path in made + (mending.outputs if mending else []):
                    if os.path.exists(path):
                        os.unlink(path)
            for path in row.outputs:
                if path != img and os.path.exists(path):
                    os.unlink(path)
        if img and os.path.exists(img):
            os.unlink(img)
        shutil.rmtree(os.path.join(out_dir, f"{key}-extracted"), ignore_errors=True)
    print("\ntargets:")
    print("\n".join(check_targets(results)) or "  (no workload measured that a target names)")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    sys.exit(main())
