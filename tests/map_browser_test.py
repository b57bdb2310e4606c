#!/usr/bin/env python3
"""The page `tamblet map` writes, loaded in headless Chromium, against what
the other verbs say about the same image: the counts per role against
`info` and `stat`, the owner a hovered block shows, the blocks a chosen file
highlights and the record shown for it (against `stat`), the leaked and
shared blocks of a damaged image (against `check`); and the SVG picture
read as XML.

Usage: map_browser_test.py TAMBLET
Exits 77 (skipped) with a message when Chromium, chromedriver or Selenium
is missing.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SKIP = 77
TAMBLET = sys.argv[1]
BLOCK = 4096

ROLES = ["free", "super block", "free map", "file inode", "folder inode", "symlink inode",
         "device inode", "folder content", "file content", "indirect", "double-indirect",
         "second-level", "leaked", "shared", "out of place"]


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    skip("python3-selenium is not installed (scripts/setup.sh installs it)")
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not os.path.exists(CHROMEDRIVER) or not (shutil.which("chromium") or os.path.exists("/usr/bin/chromium")):
    skip("chromium or chromium-driver is not installed (scripts/setup.sh installs them)")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def tamblet(*args, status=0):
    run = subprocess.run([TAMBLET, *map(str, args)], capture_output=True, text=True)
    if run.returncode != status:
        raise SystemExit(f"tamblet {' '.join(map(str, args))}: status {run.returncode}\n{run.stderr}")
    return run.stdout


def stat_record_lines(image, path):
    """stat's text without the three time lines, which the page does not show."""
    return [line for line in tamblet("stat", image, path).splitlines()
            if not line.startswith(("atime: ", "mtime: ", "ctime: "))]


def stat(image, path):
    return json.loads(tamblet("stat", "--json", image, path))


def stat_blocks(record):
    blocks = [record["inode"], *record["data_blocks"], *record["second_level"]]
    blocks += [b for b in (record["indirect"], record["db_indirect"]) if b]
    return sorted(blocks)


def make_tree(root):
    """Folders, small files, a file needing the double-indirect block, a symlink
    and a hard link."""
    os.makedirs(f"{root}/docs/deep")
    with open(f"{root}/docs/a.txt", "wb") as f:
        f.write(os.urandom(5000))
    with open(f"{root}/hello.txt", "w") as f:
        f.write("hello\n")
    with open(f"{root}/big", "wb") as f:
        f.write(os.urandom(1040 * BLOCK + 17))
    with open(f"{root}/docs/deep/z", "w") as f:
        f.write("z")
    for i in range(30):
        with open(f"{root}/docs/n{i:02}", "wb") as f:
            f.write(os.urandom(100 * i))
    os.symlink("docs/a.txt", f"{root}/link")
    os.link(f"{root}/hello.txt", f"{root}/docs/hello-again")


class Page:
    def __init__(self, driver, path):
        self.d = driver
        driver.get("file://" + path)
        self.canvas = driver.find_element(By.ID, "map")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def hover(self, block):
        """Moves the pointer onto `block`'s cell and returns the tooltip."""
        at = self.js("return tambletMap.showBlock(arguments[0])", block)
        size = self.canvas.size
        ActionChains(self.d).move_to_element_with_offset(
            self.canvas, at["x"] - size["width"] / 2, at["y"] - size["height"] / 2).perform()
        return self.d.find_element(By.ID, "tip").text

    def click_block(self, block):
        self.hover(block)
        ActionChains(self.d).click().perform()

    def stat_text(self):
        return self.d.find_element(By.ID, "stat").text

    def legend(self):
        return {li.get_attribute("data-role"): int(li.get_attribute("data-count"))
                for li in self.d.find_elements(By.CSS_SELECTOR, "#legend li")}


def expected_counts(image):
    """Counts per role from info (free, free map) and stat of every inode."""
    info = json.loads(tamblet("info", "--json", image))
    counts = dict.fromkeys(ROLES, 0)
    counts["free"] = info["free_blocks"]
    counts["super block"] = 1
    counts["free map"] = info["freemap_blocks"]
    entries = json.loads(tamblet("ls", "-R", "-a", "--json", image))
    seen = set()
    for path in ["/"] + [e["path"] for e in entries if e["name"] not in (".", "..")]:
        record = stat(image, path)
        if record["inode"] in seen:
            continue
        seen.add(record["inode"])
        kind = record["type"]
        counts[{"file": "file inode", "dir": "folder inode", "symlink": "symlink inode"}[kind]] += 1
        counts["folder content" if kind == "dir" else "file content"] += len(record["data_blocks"])
        counts["indirect"] += record["indirect"] != 0
        counts["double-indirect"] += record["db_indirect"] != 0
        counts["second-level"] += len(record["second_level"])
    check(sum(counts.values()) == info["blocks"], f"expected counts add up to the volume: {counts}")
    return counts


def test_packed_tree(driver, work):
    make_tree(f"{work}/tree")
    image = f"{work}/tree.img"
    tamblet("pack", "--quiet", "--size", "8M", f"{work}/tree", image)
    tamblet("map", image)
    page = Page(driver, image + ".map.html")

    counts = expected_counts(image)
    check(page.js("return tambletMap.counts()") == counts, f"counts per role {page.js('return tambletMap.counts()')} != {counts}")
    check(page.legend() == counts, "the legend shows the counts per role")

    big = stat(image, "/big")
    tip = page.hover(big["data_blocks"][1030])
    check(tip == f"block {big['data_blocks'][1030]}: file content\ncontent block 1030 of /big (inode {big['inode']})",
          f"hovering a content block of /big: {tip!r}")
    z = stat(image, "/docs/deep/z")
    tip = page.hover(z["inode"])
    check(tip == f"block {z['inode']}: file inode\ninode record of /docs/deep/z (inode {z['inode']})",
          f"hovering the inode of /docs/deep/z: {tip!r}")
    tip = page.hover(big["second_level"][0])
    check(tip.endswith(f"second-level block 0 of /big (inode {big['inode']})"), f"second-level: {tip!r}")

    # Choosing a file by keyboard: type in the search box, Tab to the first
    # match, Enter.
    search = driver.find_element(By.ID, "search")
    search.click()
    search.send_keys("a.txt")
    search.send_keys(Keys.TAB)
    focused = driver.switch_to.active_element
    check(focused.get_attribute("data-path") == "/docs/a.txt", "Tab reaches the first match")
    focused.send_keys(Keys.ENTER)
    a = stat(image, "/docs/a.txt")
    check(page.js("return tambletMap.highlighted()") == stat_blocks(a), "choosing /docs/a.txt highlights its blocks")
    stat_lines = stat_record_lines(image, "/docs/a.txt")
    check(page.stat_text().splitlines()[:len(stat_lines)] == stat_lines,
          f"the selection shows stat's record:\n{page.stat_text()}")

    # Clicking a cell chooses the inode that owns it.
    page.click_block(big["data_blocks"][500])
    check(page.js("return tambletMap.highlighted()") == stat_blocks(big), "clicking a block of /big highlights /big")
    big_lines = stat_record_lines(image, "/big")
    check(page.stat_text().splitlines()[:len(big_lines)] == big_lines,
          "clicking a block of /big shows its stat")
    check("runs: 1" in page.stat_text(), "the packed /big lies in one run")

    kinds = {b.get_attribute("data-path"): b.find_element(By.XPATH, "following-sibling::span").get_attribute("textContent")
             for b in driver.find_elements(By.CSS_SELECTOR, "#tree button.name")}
    check(kinds.get("/big") == f"file {big['inode']} \u00b7 1 run", f"the tree shows each file's runs: {kinds}")

    # The tree opens from the keyboard as well.
    driver.find_element(By.ID, "search").send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
    toggles = driver.find_elements(By.CSS_SELECTOR, "#tree button.toggle[aria-label='Open /docs']")
    check(len(toggles) == 1, "the tree has a toggle for /docs")
    if toggles:
        toggles[0].send_keys(Keys.ENTER)
        names = [b.get_attribute("data-path") for b in driver.find_elements(By.CSS_SELECTOR, "#tree button.name")]
        check("/docs/deep" in names and "/docs/n29" in names, f"opening /docs lists its entries: {names[:8]}")

    shot = os.environ.get("TAMBLET_MAP_SCREENSHOT")
    if shot:
        driver.save_screenshot(shot)
    return image


def damage(image):
    """Makes /hello.txt's content block 0 the block of /docs/a.txt's content
    block 0 (shared; hello's own block then leaks), and marks a free block
    used (leaked). Returns the shared block, hello's old block and the free one."""
    a = stat(image, "/docs/a.txt")
    hello = stat(image, "/hello.txt")
    shared, lost = a["data_blocks"][0], hello["data_blocks"][0]
    with open(image, "r+b") as f:
        f.seek(hello["inode"] * BLOCK + 12)
        f.write(shared.to_bytes(4, "little"))
    free = json.loads(tamblet("info", "--json", image))["blocks"] - 1
    with open(image, "r+b") as f:
        f.seek(2 * BLOCK + free // 8)
        byte = f.read(1)[0]
        f.seek(2 * BLOCK + free // 8)
        f.write(bytes([byte & ~(1 << (free % 8))]))
    return shared, lost, free, a, hello


def blocks_in(lines, pattern):
    """The blocks named by check lines like "block N: ..." or "blocks N-M: ..."."""
    out = set()
    for line in lines:
        m = re.match(r"blocks? (\d+)(?:-(\d+))?: " + pattern, line)
        if m:
            out.update(range(int(m.group(1)), int(m.group(2) or m.group(1)) + 1))
    return out


def test_damaged_image(driver, work, image):
    damaged = f"{work}/damaged.img"
    shutil.copy(image, damaged)
    shared, lost, free, a, hello = damage(damaged)
    problems = tamblet("check", damaged, status=4).splitlines()
    leaked = blocks_in(problems, "marked used but reachable from nothing")
    check(leaked == {lost, free}, f"check finds the leaks {leaked}")
    run = subprocess.run([TAMBLET, "map", damaged], capture_output=True, text=True)
    check(run.returncode == 1, "map of a damaged image ends with 1")
    page = Page(driver, damaged + ".map.html")
    counts = page.js("return tambletMap.counts()")
    check(counts["leaked"] == len(leaked) and counts["shared"] == 1 and counts["out of place"] == 0,
          f"damaged counts {counts}")
    tip = page.hover(free)
    check(tip.startswith(f"block {free}: leaked"), f"hovering a leaked block: {tip!r}")
    tip = page.hover(shared).split("\n")
    # An inode's path is its first name in depth-first entry order: hello's
    # link in /docs comes before /hello.txt.
    owners = {f"content block 0 of /docs/a.txt (inode {a['inode']})",
              f"content block 0 of /docs/hello-again (inode {hello['inode']})"}
    check(tip[0] == f"block {shared}: shared (claimed by more than one owner)" and len(tip) == 3
          and {tip[1], tip[2].removeprefix("and ")} == owners,
          f"hovering the shared block names both owners: {tip!r}")
    runs = {li.text for li in driver.find_elements(By.CSS_SELECTOR, "#damage-runs li")}
    check(runs == {f"block {b} (1 leaked)" for b in leaked} | {f"block {shared} (1 shared)"},
          f"the damaged runs are listed: {runs}")
    shown = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#problems li")]
    check(shown == problems, "the page lists check's problems")


def test_svg(work, image):
    svg_path = f"{work}/tree.svg"
    tamblet("map", "--svg", "-o", svg_path, image)
    root = ET.parse(svg_path).getroot()
    ns = "{http://www.w3.org/2000/svg}"
    check(root.tag == ns + "svg", "the root element is svg")
    drawn = dict.fromkeys(range(len(ROLES)), 0)
    for rect in root.iter(ns + "rect"):
        cls = rect.get("class") or ""
        if cls.startswith("r") and rect.get("height") == "4":
            drawn[int(cls[1:])] += int(rect.get("width")) // 4
    expected = expected_counts(image)
    check({ROLES[r]: n for r, n in drawn.items()} == expected, f"the SVG's cells per role {drawn}")
    legend = {int(t.get("data-role")): int(t.get("data-count")) for t in root.iter(ns + "text") if t.get("data-role")}
    check(legend == drawn, "the SVG's legend counts what it draws")


def test_hostile_super_blocks(driver, work, image):
    """Super blocks whose counts are wrong: the page is written, loads without
    a script error, and accounts for every block it describes."""
    for blocks, freemap in [(0, 0), (1, 1), (16, 0), (2**32 - 1, 1), (131072, 2**32 - 1)]:
        hostile = f"{work}/hostile.img"
        shutil.copy(image, hostile)
        with open(hostile, "r+b") as f:
            f.seek(4)
            f.write(blocks.to_bytes(4, "little"))
            f.seek(44)
            f.write(freemap.to_bytes(4, "little"))
        run = subprocess.run([TAMBLET, "map", hostile], capture_output=True, text=True)
        check(run.returncode == 1 and run.stderr.startswith("map: "), f"{blocks}/{freemap}: {run.stderr}")
        driver.get_log("browser")
        page = Page(driver, hostile + ".map.html")
        described = page.js("return JSON.parse(document.getElementById('map-data').textContent).blocks")
        check(sum(page.js("return tambletMap.counts()").values()) == described,
              f"{blocks} blocks, {freemap} free-map blocks: every described block is counted")
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        check(not errors, f"{blocks} blocks, {freemap} free-map blocks: no script errors: {errors}")


def main():
    options = Options()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]:
        options.add_argument(arg)
    with tempfile.TemporaryDirectory(prefix="tamblet_map_") as work:
        options.add_argument(f"--user-data-dir={work}/profile")
        try:
            driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception as e:  # a browser that cannot start here
            skip(f"headless Chromium does not start: {e.__class__.__name__}: {str(e).splitlines()[0]}")
        try:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
            image = test_packed_tree(driver, work)
            test_damaged_image(driver, work, image)
            errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            check(not errors, f"no script errors: {errors}")
            test_hostile_super_blocks(driver, work, image)
        finally:
            driver.quit()
        test_svg(work, image)
    if failures:
        print(f"{len(failures)} failed")
        sys.exit(1)
    print("map page checks passed")


main()
