"use strict";
// The block map page: draws every block of the volume on one canvas (only the
// rows in view), explains the block under the pointer, and highlights all
// blocks of the inode chosen by a click or in the tree. The data comes from
// the JSON document in #map-data (see src/map/page_data.hpp).
(function () {
  const data = JSON.parse(document.getElementById("map-data").textContent);

  // In step with enum Role (src/map/block_roles.hpp).
  const ROLES = [
    ["free", "--free"], ["super block", "--super"], ["free map", "--freemap"],
    ["file inode", "--file-inode"], ["folder inode", "--dir-inode"],
    ["symlink inode", "--link-inode"], ["device inode", "--dev-inode"],
    ["folder content", "--dir-content"], ["file content", "--file-content"],
    ["indirect", "--indirect"], ["double-indirect", "--db-indirect"],
    ["second-level", "--second-level"],
    ["leaked", "--damage"], ["shared", "--damage"], ["out of place", "--damage"],
  ];
  const FIRST_DAMAGE = 12;
  const DAMAGE_HELP = [
    "marked used, but nothing reaches it",
    "claimed by more than one owner",
    "in use, but the free map marks it free",
  ];
  // In step with enum BlockUse (ostrel-fs-sfs/src/check.hpp).
  const USE = { record: 1, content: 2, indirect: 3, dbIndirect: 4, secondLevel: 5 };
  const TYPES = { 1: "file", 2: "dir", 3: "symlink", 4: "chardev", 5: "blockdev" };
  const MAX_CELLS = 131072;

  const style = getComputedStyle(document.documentElement);
  const colours = ROLES.map(([, v]) => style.getPropertyValue(v).trim());

  // --- decoding -----------------------------------------------------------

  const blocks = data.blocks;
  const roles = (() => {
    const text = atob(data.roles);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  })();

  // Per block: owner inode, use and index of the first claim (0 = none).
  const owner = new Uint32Array(blocks);
  const use = new Uint8Array(blocks);
  const slot = new Uint32Array(blocks);
  for (let i = 0, end = 0; i < data.owners.length; i += 5) {
    const start = end + data.owners[i], n = data.owners[i + 1];
    for (let k = 0; k < n; k++) {
      owner[start + k] = data.owners[i + 2];
      use[start + k] = data.owners[i + 3];
      slot[start + k] = data.owners[i + 4] + k;
    }
    end = start + n;
  }
  const repeated = new Map();  // block -> [{inode, use, index}]
  for (let i = 0; i < data.repeated.length; i += 4) {
    const b = data.repeated[i];
    if (!repeated.has(b)) repeated.set(b, []);
    repeated.get(b).push({ inode: data.repeated[i + 1], use: data.repeated[i + 2], index: data.repeated[i + 3] });
  }

  const inodes = new Map();
  for (const r of data.inodes) {
    inodes.set(r[0], r[1] < 0 ? { id: r[0], unreadable: true }
      : { id: r[0], type: r[1], size: r[2], links: r[3], blocks: r[4], device: r[5],
          indirect: r[6], dbIndirect: r[7], direct: r.slice(8) });
  }

  // The tree: nodes with children, and each inode's first path.
  const nodes = data.tree.map(([parent, inode, name]) => ({ parent, inode, name, children: [] }));
  nodes.forEach((node, i) => { if (node.parent >= 0) nodes[node.parent].children.push(i); });
  const pathOf = (i) => {
    const names = [];
    for (let k = i; k > 0; k = nodes[k].parent) names.push(nodes[k].name);
    return "/" + names.reverse().join("/");
  };
  const paths = nodes.map((_, i) => pathOf(i));
  const firstNode = new Map();
  nodes.forEach((node, i) => { if (!firstNode.has(node.inode)) firstNode.set(node.inode, i); });
  const inodePath = (id) => (firstNode.has(id) ? paths[firstNode.get(id)] : null);

  // Every claim of every inode: [block, use, index].
  const claimsOf = new Map();
  const addClaim = (id, claim) => {
    if (!claimsOf.has(id)) claimsOf.set(id, []);
    claimsOf.get(id).push(claim);
  };
  for (let b = 0; b < blocks; b++) if (use[b]) addClaim(owner[b], [b, use[b], slot[b]]);
  for (const [b, list] of repeated) for (const c of list) addClaim(c.inode, [b, c.use, c.index]);

  // An inode's blocks in order: its record, the indirect block, the
  // double-indirect block, the second-level blocks, then the content.
  function blocksOf(id) {
    const order = (c) => (c[1] === USE.content ? 1e10 + c[2] : c[1] * 1e8 + c[2]);
    return (claimsOf.get(id) || []).slice().sort((a, b) => order(a) - order(b));
  }

  // --- texts --------------------------------------------------------------

  const counts = new Array(ROLES.length).fill(0);
  for (let b = 0; b < blocks; b++) counts[roles[b]]++;

  function claimText(c, id) {
    const p = inodePath(id);
    const who = (p === null ? "no path" : p) + " (inode " + id + ")";
    switch (c.use) {
      case USE.record: return "inode record of " + who;
      case USE.content: return "content block " + c.index + " of " + who;
      case USE.indirect: return "indirect block of " + who;
      case USE.dbIndirect: return "double-indirect block of " + who;
      case USE.secondLevel: return "second-level block " + c.index + " of " + who;
    }
    return "";
  }

  function blockText(b) {
    const role = roles[b];
    let text = "block " + b + ": " + ROLES[role][0];
    if (role >= FIRST_DAMAGE) text += " (" + DAMAGE_HELP[role - FIRST_DAMAGE] + ")";
    const claims = [];
    if (use[b]) claims.push(claimText({ use: use[b], index: slot[b] }, owner[b]));
    for (const c of repeated.get(b) || []) claims.push(claimText(c, c.inode));
    if (claims.length) text += "\n" + claims.join("\nand ");
    return text;
  }

  function rangeText(first, count) {
    const last = Math.min(blocks, first + count) - 1;
    const seen = new Map();
    for (let b = first; b <= last; b++) seen.set(roles[b], (seen.get(roles[b]) || 0) + 1);
    const parts = [...seen].sort((a, b) => b[1] - a[1]).map(([r, n]) => n + " " + ROLES[r][0]);
    return "blocks " + first + "-" + last + ": " + parts.join(", ");
  }

  // "7-9 12" for 7 8 9 12, as `tamblet stat` writes block lists.
  function runsText(list) {
    if (!list.length) return "(none)";
    const out = [];
    for (let i = 0; i < list.length;) {
      let j = i;
      while (j + 1 < list.length && list[j + 1] === list[j] + 1) j++;
      out.push(j === i ? String(list[i]) : list[i] + "-" + list[j]);
      i = j + 1;
    }
    return out.join(" ");
  }
  const runCount = (list) => list.filter((b, i) => i === 0 || b !== list[i - 1] + 1).length;

  function contentOf(id) {
    return blocksOf(id).filter((c) => c[1] === USE.content).map((c) => c[0]);
  }

  function statText(id) {
    const r = inodes.get(id);
    const p = inodePath(id);
    const lines = ["path: " + (p === null ? "(no path)" : p), "inode: " + id];
    if (!r) return lines.concat(["(not an inode the check reached)"]).join("\n");
    if (r.unreadable) return lines.concat(["(the record cannot be read)"]).join("\n");
    const direct = r.direct.concat(new Array(12 - r.direct.length).fill(0));
    const second = blocksOf(id).filter((c) => c[1] === USE.secondLevel).map((c) => c[0]);
    const content = contentOf(id);
    lines.push("type: " + (TYPES[r.type] || "invalid"), "size: " + r.size, "links: " + r.links,
      "blocks: " + r.blocks, "device id: " + r.device, "direct: " + direct.join(" "),
      "indirect: " + r.indirect, "db_indirect: " + r.dbIndirect,
      "second level: " + runsText(second), "data blocks: " + runsText(content),
      "runs: " + runCount(content), "blocks highlighted: " + blocksOf(id).length);
    return lines.join("\n");
  }

  // --- drawing ------------------------------------------------------------

  const viewport = document.getElementById("viewport");
  const viewportArea = () => viewport.clientWidth * viewport.clientHeight;
  const canvas = document.getElementById("map");
  const spacer = document.getElementById("spacer");
  const tip = document.getElementById("tip");
  const hover = document.getElementById("hover");
  const ctx = canvas.getContext("2d");

  // Colours as [r, g, b]; the damaged roles are drawn in red with a pattern
  // each (hatched, cross-hatched, dotted), tiled every 4 pixels.
  const rgb = colours.map((c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)));
  const PATTERNS = [
    (x, y) => (x + y) % 4 === 3,
    (x, y) => (x + y) % 4 === 0 || (x - y + 4) % 4 === 0,
    (x, y) => (x % 4 === 1 || x % 4 === 2) && (y % 4 === 1 || y % 4 === 2),
  ];
  const PATTERN_INK = [[255, 255, 255], [0, 0, 0], [255, 255, 255]];
  function pixel(role, x, y) {
    if (role < FIRST_DAMAGE) return rgb[role];
    const k = role - FIRST_DAMAGE;
    return PATTERNS[k](x, y) ? PATTERN_INK[k] : rgb[role];
  }

  // Zoom levels: several blocks per cell at 2 pixels, then one block per
  // cell at 2 to 16 pixels. A volume starts with at most MAX_CELLS cells, and
  // a small one with cells as large as fit the view.
  const levels = [];
  let startPerCell = 1;
  while (Math.ceil(blocks / startPerCell) > MAX_CELLS) startPerCell *= 2;
  for (let k = startPerCell * 16; k > 1; k /= 2) levels.push({ perCell: k, px: 2 });
  for (const px of [2, 4, 8, 16]) levels.push({ perCell: 1, px });
  let level = levels.findIndex((l) => l.perCell === startPerCell);
  const fits = (l) => Math.ceil(blocks / l.perCell) * l.px * l.px <= viewportArea() * 0.8;
  while (level + 1 < levels.length && levels[level + 1].perCell === 1 && fits(levels[level + 1])) level++;

  let columns = 1, selected = null, cursor = null;
  let selectedBlocks = [];
  const selectedMask = new Uint8Array(blocks);

  const geometry = () => levels[level];
  const cellCount = () => Math.ceil(blocks / geometry().perCell);

  function cellRole(cell) {
    const { perCell } = geometry();
    const first = cell * perCell;
    if (perCell === 1) return roles[first];
    const seen = new Uint32Array(ROLES.length);
    const end = Math.min(blocks, first + perCell);
    for (let b = first; b < end; b++) seen[roles[b]]++;
    let best = -1;
    for (let r = FIRST_DAMAGE; r < ROLES.length; r++) if (seen[r] && (best < 0 || seen[r] > seen[best])) best = r;
    if (best >= 0) return best;
    best = 0;
    for (let r = 1; r < FIRST_DAMAGE; r++) if (seen[r] > seen[best]) best = r;
    return best;
  }
  function cellSelected(cell) {
    const { perCell } = geometry();
    for (let b = cell * perCell, end = Math.min(blocks, b + perCell); b < end; b++) if (selectedMask[b]) return true;
    return false;
  }

  function layout() {
    const { px } = geometry();
    const width = viewport.clientWidth;
    columns = Math.max(1, Math.floor(width / px));
    const rows = Math.ceil(cellCount() / columns);
    canvas.width = columns * px;
    canvas.height = Math.min(viewport.clientHeight, rows * px);
    spacer.style.height = Math.max(0, rows * px - canvas.height) + "px";
    document.getElementById("zoom-label").textContent =
      (geometry().perCell === 1 ? "1 block" : geometry().perCell + " blocks") + " per cell, " + columns + " a row";
    document.getElementById("zoom-in").disabled = level === levels.length - 1;
    document.getElementById("zoom-out").disabled = level === 0;
    draw();
  }

  let image = null;

  function draw() {
    const { px } = geometry();
    const top = viewport.scrollTop;
    const firstRow = Math.floor(top / px);
    const shift = top % px;
    const cells = cellCount();
    const width = canvas.width, height = canvas.height;
    if (!width || !height) return;  // nothing to draw: a volume of no blocks
    if (!image || image.width !== width || image.height !== height) image = ctx.createImageData(width, height);
    const buf = image.data;
    buf.fill(255);
    const dim = selected !== null;
    for (let y = 0; y < height; y++) {
      const row = firstRow + Math.floor((y + shift) / px);
      const inY = (y + shift) % px;
      for (let col = 0; col < columns; col++) {
        const cell = row * columns + col;
        if (cell >= cells) break;
        const role = cellRole(cell);
        const faded = dim && !cellSelected(cell);
        for (let inX = 0; inX < px; inX++) {
          const x = col * px + inX;
          const c = pixel(role, x, y + top);
          const at = (y * width + x) * 4;
          if (faded) {
            buf[at] = 255 - (255 - c[0]) * 0.22;
            buf[at + 1] = 255 - (255 - c[1]) * 0.22;
            buf[at + 2] = 255 - (255 - c[2]) * 0.22;
          } else {
            buf[at] = c[0]; buf[at + 1] = c[1]; buf[at + 2] = c[2];
          }
        }
      }
    }
    ctx.putImageData(image, 0, 0);
    if (dim) drawSelection(px);
    if (cursor !== null) {
      const c = cellXY(Math.floor(cursor / geometry().perCell));
      ctx.strokeStyle = "#000";
      ctx.lineWidth = 2;
      ctx.strokeRect(c.x - 1, c.y - viewport.scrollTop - 1, px + 2, px + 2);
    }
  }

  // Frames the selected blocks (at 4 pixels and more) and draws a line for
  // every jump between blocks that follow each other in the inode's order
  // but not on the volume (where its map leaves a run).
  function drawSelection(px) {
    const order = blocksOf(selected).map((c) => c[0]);
    ctx.strokeStyle = "#000";
    ctx.lineWidth = 1;
    if (px >= 4) {
      for (const b of order) {
        const c = cellXY(Math.floor(b / geometry().perCell));
        ctx.strokeRect(c.x + 0.5, c.y - viewport.scrollTop + 0.5, px - 1, px - 1);
      }
    }
    const centre = (b) => {
      const c = cellXY(Math.floor(b / geometry().perCell));
      return [c.x + px / 2, c.y - viewport.scrollTop + px / 2];
    };
    ctx.beginPath();
    for (let i = 1; i < order.length && i <= 20000; i++) {
      if (order[i] === order[i - 1] + 1) continue;
      ctx.moveTo(...centre(order[i - 1]));
      ctx.lineTo(...centre(order[i]));
    }
    ctx.strokeStyle = "rgba(0,0,0,0.6)";
    ctx.stroke();
  }

  // The top-left corner of `cell` in the whole (unscrolled) map.
  function cellXY(cell) {
    const { px } = geometry();
    return { x: (cell % columns) * px, y: Math.floor(cell / columns) * px };
  }

  function cellAt(clientX, clientY) {
    const rect = canvas.getBoundingClientRect();
    const { px } = geometry();
    const x = clientX - rect.left, y = clientY - rect.top + viewport.scrollTop;
    if (x < 0 || x >= columns * px) return null;
    const cell = Math.floor(y / px) * columns + Math.floor(x / px);
    return cell < cellCount() ? cell : null;
  }

  function describeCell(cell) {
    const { perCell } = geometry();
    return perCell === 1 ? blockText(cell) : rangeText(cell * perCell, perCell);
  }

  // --- selection ----------------------------------------------------------

  function select(id) {
    selected = id;
    for (const b of selectedBlocks) selectedMask[b] = 0;
    selectedBlocks = id === null ? [] : blocksOf(id).map((c) => c[0]);
    for (const b of selectedBlocks) selectedMask[b] = 1;
    document.getElementById("stat").textContent = id === null ? "Click a block or choose a path." : statText(id);
    document.getElementById("clear").hidden = id === null;
    for (const el of document.querySelectorAll(".row button.name")) {
      el.setAttribute("aria-selected", String(id !== null && Number(el.dataset.inode) === id));
    }
    draw();
  }

  function selectCell(cell) {
    const { perCell } = geometry();
    for (let b = cell * perCell, end = Math.min(blocks, b + perCell); b < end; b++) {
      if (use[b]) return select(owner[b]);
      const more = repeated.get(b);
      if (more) return select(more[0].inode);
    }
    select(null);
  }

  // Scrolls the map so that block `b` is in view.
  function reveal(b) {
    const c = cellXY(Math.floor(b / geometry().perCell));
    const { px } = geometry();
    if (c.y < viewport.scrollTop || c.y + px > viewport.scrollTop + canvas.height) {
      viewport.scrollTop = Math.max(0, c.y - canvas.height / 2);
    }
    draw();
  }

  // --- events ---------------------------------------------------------------

  viewport.addEventListener("scroll", draw);
  window.addEventListener("resize", layout);
  canvas.addEventListener("mousemove", (e) => {
    const cell = cellAt(e.clientX, e.clientY);
    if (cell === null) { tip.hidden = true; return; }
    const text = describeCell(cell);
    tip.textContent = text;
    hover.textContent = text;
    tip.hidden = false;
    const box = viewport.getBoundingClientRect();
    const x = e.clientX - box.left + 14, y = e.clientY - box.top + viewport.scrollTop + 14;
    tip.style.left = Math.min(x, viewport.clientWidth - 300) + "px";
    tip.style.top = y + "px";
  });
  canvas.addEventListener("mouseleave", () => { tip.hidden = true; });
  canvas.addEventListener("click", (e) => {
    const cell = cellAt(e.clientX, e.clientY);
    if (cell !== null) selectCell(cell);
  });
  viewport.addEventListener("keydown", (e) => {
    const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns }[e.key];
    const perCell = geometry().perCell;
    if (step !== undefined) {
      const cell = cursor === null ? 0 : Math.floor(cursor / perCell) + step;
      cursor = Math.max(0, Math.min(cellCount() - 1, cell)) * perCell;
      hover.textContent = describeCell(Math.floor(cursor / perCell));
      reveal(cursor);
      e.preventDefault();
    } else if (e.key === "Enter" && cursor !== null) {
      selectCell(Math.floor(cursor / perCell));
    } else if (e.key === "Escape") {
      select(null);
    }
  });
  const zoom = (by) => {
    const keep = cursor !== null ? cursor : Math.floor(viewport.scrollTop / geometry().px) * columns * geometry().perCell;
    level = Math.max(0, Math.min(levels.length - 1, level + by));
    layout();
    reveal(keep);
  };
  document.getElementById("zoom-in").addEventListener("click", () => zoom(1));
  document.getElementById("zoom-out").addEventListener("click", () => zoom(-1));
  document.getElementById("clear").addEventListener("click", () => select(null));

  // --- tree and search ------------------------------------------------------

  function kindOf(id) {
    const r = inodes.get(id);
    return r && !r.unreadable ? (TYPES[r.type] || "invalid") : "unreadable";
  }

  function nodeRow(i, label) {
    const node = nodes[i];
    const row = document.createElement("div");
    row.className = "row";
    const isDir = kindOf(node.inode) === "dir" && node.children.length > 0;
    const toggle = document.createElement("button");
    toggle.type = "button";
    toggle.className = "toggle";
    if (isDir) {
      toggle.textContent = "\u25B8";
      toggle.setAttribute("aria-label", "Open " + paths[i]);
    } else {
      toggle.tabIndex = -1;
      toggle.setAttribute("aria-hidden", "true");
    }
    const name = document.createElement("button");
    name.type = "button";
    name.className = "name";
    name.dataset.inode = node.inode;
    name.dataset.path = paths[i];
    name.textContent = label;
    name.setAttribute("aria-selected", String(node.inode === selected));
    const kind = document.createElement("span");
    kind.className = "kind";
    const content = contentOf(node.inode);
    const runs = kindOf(node.inode) === "dir" || !content.length ? "" : " \u00b7 " + runCount(content) + (runCount(content) === 1 ? " run" : " runs");
    kind.textContent = kindOf(node.inode) + " " + node.inode + runs;
    name.addEventListener("click", () => { select(node.inode); const r = blocksOf(node.inode); if (r.length) reveal(r[0][0]); });
    row.append(toggle, name, kind);
    return { row, toggle, isDir };
  }

  function treeItem(i) {
    const li = document.createElement("li");
    li.setAttribute("role", "treeitem");
    const { row, toggle, isDir } = nodeRow(i, i === 0 ? "/" : nodes[i].name);
    li.append(row);
    if (isDir) {
      li.setAttribute("aria-expanded", "false");
      let list = null;
      const open = (yes) => {
        li.setAttribute("aria-expanded", String(yes));
        toggle.textContent = yes ? "\u25BE" : "\u25B8";
        if (yes && !list) {
          list = document.createElement("ul");
          list.setAttribute("role", "group");
          for (const c of nodes[i].children) list.append(treeItem(c));
          li.append(list);
        }
        if (list) list.hidden = !yes;
      };
      toggle.addEventListener("click", () => open(li.getAttribute("aria-expanded") !== "true"));
      if (i === 0) open(true);
    }
    return li;
  }

  const tree = document.getElementById("tree");
  const results = document.getElementById("results");
  if (nodes.length) tree.append(treeItem(0));
  document.getElementById("search").addEventListener("input", (e) => {
    const query = e.target.value.trim().toLowerCase();
    results.replaceChildren();
    results.hidden = query === "";
    tree.hidden = query !== "";
    if (query === "") return;
    let shown = 0;
    for (let i = 0; i < nodes.length && shown < 200; i++) {
      if (!paths[i].toLowerCase().includes(query)) continue;
      const li = document.createElement("li");
      li.append(nodeRow(i, paths[i]).row);
      results.append(li);
      shown++;
    }
    if (!shown) {
      const li = document.createElement("li");
      li.textContent = "No path matches.";
      results.append(li);
    }
  });

  // --- summary --------------------------------------------------------------

  function fillLegend() {
    const legend = document.getElementById("legend");
    ROLES.forEach(([name], r) => {
      const li = document.createElement("li");
      li.dataset.role = name;
      li.dataset.count = counts[r];
      const swatch = document.createElement("span");
      swatch.className = "swatch" + (r >= FIRST_DAMAGE ? " " + name.replaceAll(" ", "-") : "");
      if (r < FIRST_DAMAGE) swatch.style.background = colours[r];
      li.append(swatch, document.createTextNode(name + ": " + counts[r]));
      if (r >= FIRST_DAMAGE) li.title = DAMAGE_HELP[r - FIRST_DAMAGE];
      legend.append(li);
    });
  }

  // Runs of consecutive blocks for which `wanted(role)` holds, longest first.
  function runsOf(wanted) {
    const found = [];
    for (let b = 0; b < blocks;) {
      if (!wanted(roles[b])) { b++; continue; }
      let e = b;
      while (e < blocks && roles[e] === roles[b]) e++;
      found.push([b, e - b, roles[b]]);
      b = e;
    }
    return found.sort((a, b) => b[1] - a[1] || a[0] - b[0]);
  }

  // A list of runs, each a button that moves the map's cursor there.
  function fillRuns(list, runs, label) {
    for (const [start, n, role] of runs.slice(0, 10)) {
      const li = document.createElement("li");
      const link = document.createElement("button");
      link.type = "button";
      link.textContent = n === 1 ? "block " + start : "blocks " + start + "-" + (start + n - 1);
      link.addEventListener("click", () => {
        cursor = start;
        reveal(start);
        hover.textContent = describeCell(Math.floor(start / geometry().perCell));
        viewport.focus();
      });
      li.append(link, document.createTextNode(" (" + label(n, role) + ")"));
      list.append(li);
    }
  }

  function fillFreeRuns() {
    const free = runsOf((r) => r === 0);
    const list = document.getElementById("free-runs");
    fillRuns(list, free, (n) => n + (n === 1 ? " block" : " blocks"));
    if (!free.length) list.outerHTML = "<p>No free block.</p>";
    const damaged = runsOf((r) => r >= FIRST_DAMAGE);
    const heading = document.getElementById("damage-heading");
    heading.hidden = !damaged.length;
    fillRuns(document.getElementById("damage-runs"), damaged, (n, role) => n + " " + ROLES[role][0]);
  }

  function fillFragments() {
    const files = [];
    for (const [id] of firstNode) {
      const r = inodes.get(id);
      if (!r || r.unreadable || r.type === 2) continue;
      const content = contentOf(id);
      if (content.length) files.push([runCount(content), content.length, id]);
    }
    const spread = [0, 0, 0];
    for (const [runs] of files) spread[runs === 1 ? 0 : runs <= 4 ? 1 : 2]++;
    document.getElementById("run-spread").textContent = files.length + " files with content: " +
      spread[0] + " in one run, " + spread[1] + " in 2 to 4 runs, " + spread[2] + " in 5 or more.";
    files.sort((a, b) => b[0] - a[0] || b[1] - a[1] || a[2] - b[2]);
    const body = document.querySelector("#fragments tbody");
    for (const [runs, n, id] of files.slice(0, 15)) {
      const tr = document.createElement("tr");
      const link = document.createElement("button");
      link.type = "button";
      link.textContent = inodePath(id);
      link.addEventListener("click", () => select(id));
      const cells = [String(runs), String(n)].map((t) => { const td = document.createElement("td"); td.textContent = t; return td; });
      const td = document.createElement("td");
      td.append(link);
      tr.append(...cells, td);
      body.append(tr);
    }
  }

  function fillProblems() {
    const list = document.getElementById("problems");
    for (const message of data.problems.slice(0, 500)) {
      const li = document.createElement("li");
      li.textContent = message;
      list.append(li);
    }
    if (data.problems.length > 500) {
      const li = document.createElement("li");
      li.textContent = "and " + (data.problems.length - 500) + " more (see tamblet check)";
      list.append(li);
    }
    if (!data.problems.length) list.outerHTML = "<p id=\"problems\">None: the check finds the image consistent.</p>";
  }

  document.title = "Block map of " + data.image;
  document.getElementById("title").textContent = "Block map of " + data.image;
  document.getElementById("facts").textContent = data.volume_blocks + " blocks of 4096 bytes, " +
    data.freemap_blocks + " free-map block" + (data.freemap_blocks === 1 ? "" : "s") + ", " +
    nodes.length + " names" + (blocks < data.volume_blocks
      ? "; blocks " + blocks + "-" + (data.volume_blocks - 1) + " lie beyond the image file and its free map and are not drawn"
      : "");
  fillLegend();
  fillFreeRuns();
  fillFragments();
  fillProblems();
  layout();

  // For scripts driving the page (the browser tests): the role counts, the
  // centre of a block's cell in the canvas after scrolling it into view, and
  // the blocks highlighted now.
  window.tambletMap = {
    counts: () => Object.fromEntries(ROLES.map(([name], r) => [name, counts[r]])),
    showBlock: (b) => {
      while (geometry().perCell > 1 && level + 1 < levels.length) { level++; layout(); }
      reveal(b);
      const c = cellXY(b);
      const { px } = geometry();
      return { x: c.x + px / 2, y: c.y - viewport.scrollTop + px / 2 };
    },
    highlighted: () => selectedBlocks.slice().sort((a, b) => a - b),
    select: (id) => select(id),
  };
})();
