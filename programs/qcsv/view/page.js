// SPDX-License-Identifier: MIT
// qcsv view: a grid over every row of the table, asking the server only for
// the pages it shows; sorting by a column, searching in one, the column
// figures and the warnings. Nothing comes from anywhere but this server.
"use strict";

(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const PAGE = 100; // rows asked for at a time
  const ROW_H = 24; // px, as --row in page.css
  const KEPT_PAGES = 300;
  // Browsers cap an element's height (Chromium near 3.3e7 px, Firefox near
  // 1.8e7 px); past this height the scroll bar stands for the rows in
  // proportion instead of one row per ROW_H.
  const MAX_HEIGHT = 8e6;

  const $ = (id) => document.getElementById(id);
  const grid = $("grid"), canvas = $("canvas"), head = $("head"), layer = $("rows");

  const table = { names: [], rows: 0, cols: 0, widths: [] };
  const view = {
    question: { kind: "rows" }, // or sort {col, desc}, or search {col, q, ignoreCase}
    key: "",
    total: 0, // rows of the question's answer
    pages: new Map(), // page number -> rows (arrays of cell texts)
    asking: new Map(), // page number -> AbortController
    visible: 0,
    layerH: 0,
    height: 0,
    anchor: null, // {scrollTop, row}: where "go to row" put the grid
  };
  const rowEls = [];
  const headCells = [];

  const number = (n) => Number(n).toLocaleString("en-US");
  const figure = (x) =>
    x === null || x === undefined
      ? "not finite"
      : Number(x).toLocaleString("en-US", { maximumFractionDigits: 4 });

  function showError(message) {
    const el = $("error");
    el.textContent = message;
    el.hidden = false;
    clearTimeout(showError.timer);
    showError.timer = setTimeout(() => (el.hidden = true), 6000);
  }

  // GET api/NAME with the token; the body's text and the X-Row-Count.
  async function api(name, params = {}, signal) {
    const query = Object.entries({ ...params, token: TOKEN })
      .map(([k, v]) => k + "=" + encodeURIComponent(v))
      .join("&");
    let res;
    try {
      res = await fetch("api/" + name + "?" + query, { signal, cache: "no-store" });
    } catch (e) {
      if (e.name === "AbortError") throw e;
      throw new Error("cannot reach the server (was it stopped?)");
    }
    const text = await res.text();
    if (!res.ok) {
      let message = res.status + " " + res.statusText;
      try {
        message = JSON.parse(text).error;
      } catch (e) {}
      throw new Error(message);
    }
    return { text, count: res.headers.get("X-Row-Count") };
  }

  // A rows document holds every column of every row, in order, as name and
  // text strings, so its strings are read in turn: JSON.parse would merge
  // the members of repeated column names.
  const STRING = /"(?:[^"\\]|\\.)*"/g;
  function parseRows(text) {
    const strings = text.match(STRING) || [];
    const rows = [];
    const step = 2 * table.cols;
    for (let i = 0; step > 0 && i + step <= strings.length; i += step) {
      const row = new Array(table.cols);
      for (let c = 0; c < table.cols; c++) row[c] = JSON.parse(strings[i + 2 * c + 1]);
      rows.push(row);
    }
    return rows;
  }

  // A column as the interface names it: by number, unless a column is named
  // like that number, then by its name when no other column shares it.
  function columnRef(c) {
    const n = String(c + 1);
    if (!table.names.includes(n)) return n;
    return table.names.indexOf(table.names[c]) === table.names.lastIndexOf(table.names[c])
      ? table.names[c]
      : n;
  }

  function questionParams(q) {
    if (q.kind === "sort") return ["sort", { col: columnRef(q.col), desc: q.desc ? 1 : 0 }];
    if (q.kind === "search")
      return ["search", { col: columnRef(q.col), q: q.q, ignore_case: q.ignoreCase ? 1 : 0 }];
    return ["rows", {}];
  }

  // ---- the grid ----

  function shown(text) {
    return text.replace(/\r\n|\r|\n/g, "\u21b5").replace(/\t/g, "\u2192");
  }

  function cellWidth(texts) {
    const longest = texts.reduce((m, t) => Math.max(m, Math.min(t.length, 40)), 0);
    return Math.round(Math.min(320, Math.max(100, longest * 7.4 + 20)));
  }

  function numberWidth() {
    return String(Math.max(view.total, table.rows)).length * 8 + 20;
  }

  function buildHead() {
    head.textContent = "";
    const corner = document.createElement("div");
    corner.className = "hcell num";
    corner.textContent = "#";
    corner.style.width = numberWidth() + "px";
    head.append(corner);
    table.names.forEach((name, c) => {
      const cell = document.createElement("div");
      cell.className = "hcell";
      cell.style.width = table.widths[c] + "px";
      const button = document.createElement("button");
      button.type = "button";
      button.className = "name";
      button.title = name + " (click: sort ascending, descending, file order)";
      const label = document.createElement("span");
      label.textContent = shown(name);
      const arrow = document.createElement("span");
      arrow.className = "arrow";
      button.append(label, arrow);
      button.addEventListener("click", () => sortBy(c));
      const find = document.createElement("div");
      find.className = "find";
      const input = document.createElement("input");
      input.type = "search";
      input.placeholder = "search";
      input.setAttribute("aria-label", "search in " + name);
      const fold = document.createElement("button");
      fold.type = "button";
      fold.textContent = "Aa";
      fold.title = "ignore case (ASCII letters)";
      fold.setAttribute("aria-pressed", "false");
      fold.addEventListener("click", () => {
        fold.setAttribute("aria-pressed", fold.getAttribute("aria-pressed") === "true" ? "false" : "true");
        if (input.value) searchIn(c);
      });
      let timer;
      input.addEventListener("input", () => {
        clearTimeout(timer);
        timer = setTimeout(() => searchIn(c), 250);
      });
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          clearTimeout(timer);
          searchIn(c);
        }
      });
      find.append(input, fold);
      cell.append(button, find);
      head.append(cell);
      headCells.push({ arrow, input, fold });
    });
  }

  function makeRow() {
    const row = document.createElement("div");
    row.className = "row";
    const cells = [];
    const num = document.createElement("div");
    num.className = "cell num";
    row.append(num);
    for (let c = 0; c < table.cols; c++) {
      const cell = document.createElement("div");
      cell.className = "cell";
      cell.style.width = table.widths[c] + "px";
      row.append(cell);
      cells.push(cell);
    }
    return { row, num, cells };
  }

  function layout() {
    const width = numberWidth() + table.widths.reduce((a, b) => a + b, 0);
    canvas.style.width = width + "px";
    head.firstChild.style.width = numberWidth() + "px";
    const headH = head.offsetHeight;
    view.layerH = Math.max(ROW_H, grid.clientHeight - headH);
    view.height = Math.min(view.total * ROW_H, MAX_HEIGHT);
    canvas.style.height = headH + Math.max(view.layerH, view.height) + "px";
    layer.style.top = headH + "px";
    layer.style.height = view.layerH + "px";
    layer.style.width = width + "px";
    view.visible = Math.ceil(view.layerH / ROW_H) + 1;
    while (rowEls.length < view.visible) {
      const r = makeRow();
      layer.append(r.row);
      rowEls.push(r);
    }
    for (const r of rowEls) r.num.style.width = numberWidth() + "px";
  }

  // The row position (fractional) at the top of the grid.
  function topPosition() {
    if (view.anchor && view.anchor.scrollTop === grid.scrollTop) return view.anchor.row;
    const range = view.height - view.layerH;
    if (range <= 0) return 0;
    const top = Math.min(grid.scrollTop, range);
    return (top / range) * (view.total - view.layerH / ROW_H);
  }

  function scrollToRow(position) {
    const range = view.height - view.layerH;
    const last = view.total - view.layerH / ROW_H;
    const row = Math.max(0, Math.min(position, Math.floor(Math.max(0, last))));
    grid.scrollTop = last > 0 ? (row / last) * range : 0;
    view.anchor = { scrollTop: grid.scrollTop, row };
    render();
  }

  let frame = 0;
  function scheduleRender() {
    if (!frame) frame = requestAnimationFrame(() => ((frame = 0), render()));
  }

  function render() {
    const top = topPosition();
    const first = Math.floor(top);
    const shift = (top - first) * ROW_H;
    for (let i = 0; i < rowEls.length; i++) {
      const r = first + i;
      const el = rowEls[i];
      if (i >= view.visible || r >= view.total) {
        el.row.hidden = true;
        continue;
      }
      el.row.hidden = false;
      el.row.style.transform = "translateY(" + (i * ROW_H - shift) + "px)";
      el.num.textContent = String(r + 1);
      const page = view.pages.get(Math.floor(r / PAGE));
      const cells = page ? page[r % PAGE] : null;
      for (let c = 0; c < table.cols; c++) {
        const cell = el.cells[c];
        const text = cells ? cells[c] : "";
        cell.textContent = shown(text);
        cell.title = text;
        cell.classList.toggle("pending", !cells);
      }
    }
    askLater(first, first + view.visible);
  }

  let askTimer;
  function askLater(from, to) {
    clearTimeout(askTimer);
    askTimer = setTimeout(() => ask(from, to), 30);
  }

  // Asks for the pages that rows [from, to) lie in, and drops the requests
  // for pages scrolled away from.
  function ask(from, to) {
    if (view.total === 0) return;
    const p0 = Math.floor(from / PAGE);
    const p1 = Math.floor((Math.min(to, view.total) - 1) / PAGE);
    for (const [p, ctl] of view.asking)
      if (p < p0 - 1 || p > p1 + 1) {
        ctl.abort();
        view.asking.delete(p);
      }
    for (let p = p0; p <= p1; p++) if (!view.pages.has(p) && !view.asking.has(p)) askPage(p);
  }

  async function askPage(p) {
    const key = view.key;
    const ctl = new AbortController();
    view.asking.set(p, ctl);
    const [name, params] = questionParams(view.question);
    try {
      const { text } = await api(name, { ...params, offset: p * PAGE, limit: PAGE }, ctl.signal);
      if (key !== view.key) return;
      view.pages.set(p, parseRows(text));
      if (view.pages.size > KEPT_PAGES) view.pages.delete(view.pages.keys().next().value);
      scheduleRender();
    } catch (e) {
      if (e.name !== "AbortError") showError(e.message);
    } finally {
      if (view.asking.get(p) === ctl) view.asking.delete(p);
    }
  }

  function describe() {
    const q = view.question;
    const name = (c) => "\u201c" + table.names[c] + "\u201d";
    $("what").textContent =
      q.kind === "sort"
        ? "sorted by " + name(q.col) + (q.desc ? ", descending" : ", ascending")
        : q.kind === "search"
        ? number(view.total) + (view.total === 1 ? " row" : " rows") + " where " + name(q.col) +
          " contains \u201c" + q.q + "\u201d" + (q.ignoreCase ? " (ignoring case)" : "")
        : "file order";
    headCells.forEach((h, c) => {
      h.arrow.textContent = q.kind === "sort" && q.col === c ? (q.desc ? " \u25bc" : " \u25b2") : "";
    });
  }

  // Shows the answer to a new question from its first page on.
  async function ask_question(question, busy) {
    for (const ctl of view.asking.values()) ctl.abort();
    view.asking.clear();
    view.pages.clear();
    view.question = question;
    const key = (view.key = JSON.stringify(question));
    const [name, params] = questionParams(question);
    $("what").textContent = busy;
    try {
      const { text, count } = await api(name, { ...params, offset: 0, limit: PAGE });
      if (key !== view.key) return;
      view.total = Number(count);
      view.pages.set(0, parseRows(text));
    } catch (e) {
      if (key !== view.key) return;
      showError(e.message);
      view.total = 0;
    }
    view.anchor = null;
    grid.scrollTop = 0;
    layout();
    render();
    describe();
  }

  function sortBy(c) {
    const q = view.question;
    headCells.forEach((h) => (h.input.value = ""));
    if (q.kind === "sort" && q.col === c && !q.desc)
      ask_question({ kind: "sort", col: c, desc: true }, "sorting\u2026");
    else if (q.kind === "sort" && q.col === c) ask_question({ kind: "rows" }, "");
    else ask_question({ kind: "sort", col: c, desc: false }, "sorting\u2026");
  }

  function searchIn(c) {
    const h = headCells[c];
    headCells.forEach((other, i) => {
      if (i !== c) other.input.value = "";
    });
    if (!h.input.value) {
      if (view.question.kind !== "rows") ask_question({ kind: "rows" }, "");
      return;
    }
    const ignoreCase = h.fold.getAttribute("aria-pressed") === "true";
    ask_question({ kind: "search", col: c, q: h.input.value, ignoreCase }, "searching\u2026");
  }

  // ---- figures and warnings ----

  function definitionList(pairs) {
    const dl = document.createElement("dl");
    for (const [term, value] of pairs) {
      const dt = document.createElement("dt");
      dt.textContent = term;
      const dd = document.createElement("dd");
      dd.textContent = value;
      dl.append(dt, dd);
    }
    return dl;
  }

  function histogram(d) {
    const box = document.createElement("div");
    if (!d.bins.length) {
      box.className = "note";
      box.textContent = "no finite values";
      return box;
    }
    const bars = document.createElement("div");
    bars.className = "hist";
    const most = Math.max(...d.bins);
    const width = (d.max - d.min) / d.bins.length;
    d.bins.forEach((n, i) => {
      const bar = document.createElement("div");
      bar.className = "bar";
      bar.style.height = (100 * n) / most + "%";
      bar.title = figure(d.min + i * width) + " \u2013 " + figure(d.min + (i + 1) * width) + ": " + number(n);
      bars.append(bar);
    });
    const axis = document.createElement("div");
    axis.className = "axis";
    const lo = document.createElement("span");
    lo.textContent = figure(d.min);
    const hi = document.createElement("span");
    hi.textContent = figure(d.max);
    axis.append(lo, hi);
    box.append(bars, axis);
    return box;
  }

  function topTexts(d) {
    const t = document.createElement("table");
    t.className = "top";
    const most = d.top.length ? d.top[0].count : 1;
    for (const { text, count } of d.top) {
      const tr = t.insertRow();
      const name = tr.insertCell();
      name.textContent = shown(text);
      name.title = text;
      const n = tr.insertCell();
      n.className = "count";
      n.textContent = number(count);
      const meter = tr.insertCell();
      meter.className = "meter";
      const fill = document.createElement("div");
      fill.className = "fill";
      fill.style.width = (100 * count) / most + "%";
      meter.append(fill);
    }
    return t;
  }

  let figuresShown = false;
  async function showFigures() {
    const panel = $("figures");
    const button = $("figures-button");
    panel.hidden = !panel.hidden;
    button.setAttribute("aria-pressed", String(!panel.hidden));
    layout();
    render();
    if (panel.hidden || figuresShown) return;
    figuresShown = true;
    const cards = $("cards");
    cards.textContent = "computing\u2026";
    let stats;
    try {
      stats = JSON.parse((await api("stats")).text);
    } catch (e) {
      figuresShown = false;
      cards.textContent = "";
      showError(e.message);
      return;
    }
    cards.textContent = "";
    const charts = [];
    stats.columns.forEach((col, c) => {
      const card = document.createElement("section");
      card.className = "card";
      const h3 = document.createElement("h3");
      h3.textContent = shown(col.name);
      const kind = document.createElement("small");
      kind.textContent = col.numeric ? "numeric" : "text";
      h3.append(kind);
      const pairs = [
        ["filled", number(col.count)],
        ["empty", number(col.nulls)],
        ["distinct", number(col.unique)],
      ];
      if (col.numeric)
        pairs.push(["smallest", figure(col.min)], ["largest", figure(col.max)], ["mean", figure(col.mean)]);
      const chart = document.createElement("div");
      chart.className = "chart note";
      chart.textContent = "counting\u2026";
      card.append(h3, definitionList(pairs), chart);
      cards.append(card);
      charts.push([c, chart]);
    });
    for (const [c, chart] of charts) {
      try {
        const d = JSON.parse((await api("distribution", { col: columnRef(c) })).text);
        chart.className = "chart";
        chart.textContent = "";
        chart.append(d.numeric ? histogram(d) : topTexts(d));
      } catch (e) {
        chart.textContent = e.message;
      }
    }
  }

  async function showWarnings() {
    const body = $("warnings-body");
    const w = JSON.parse((await api("warnings")).text);
    body.textContent = "";
    const yes = (b) => (b ? "yes" : "no");
    const counts = [
      ["warnings", number(w.count)],
      ["ragged records", number(w.ragged)],
      ["blank lines", number(w.blank)],
      ["quoted field left open", w.unterminated_quote ? "at record " + number(w.unterminated_row) : "no"],
      ["odd last byte of UTF-16", yes(w.truncated_utf16)],
      ["cells a record should have", number(w.expected_cols)],
    ];
    const t = document.createElement("table");
    for (const [k, v] of counts) {
      const tr = t.insertRow();
      tr.insertCell().textContent = k;
      tr.insertCell().textContent = v;
    }
    body.append(t);
    if (w.samples.length) {
      const s = document.createElement("table");
      const h = s.createTHead().insertRow();
      for (const k of ["record", "kind", "cells expected", "cells found"]) {
        const th = document.createElement("th");
        th.textContent = k;
        h.append(th);
      }
      for (const x of w.samples) {
        const tr = s.insertRow();
        for (const v of [number(x.row), x.kind.replace(/_/g, " "), x.expected, x.actual])
          tr.insertCell().textContent = v;
      }
      const title = document.createElement("h2");
      title.textContent = "First " + w.samples.length + " (record numbers count the header and blank lines)";
      body.append(title, s);
    }
    $("warnings").showModal();
    $("warnings").scrollTop = 0;
  }

  // ---- start ----

  async function waitForLoad() {
    for (;;) {
      const s = JSON.parse((await api("status")).text);
      $("file").textContent = s.file;
      $("loading-file").textContent = s.file;
      document.title = s.file + " \u2013 qcsv view";
      if (s.state === "ready") return s;
      if (s.state === "failed") throw new Error("the file could not be loaded (see the terminal)");
      const part = s.total ? s.done / s.total : 0;
      $("progress").value = part;
      $("loading-text").textContent = !s.total
        ? "reading the file"
        : Math.floor(part * 100) + "% \u00b7 " + number(Math.round(s.done / 1048576)) + " of " +
          number(Math.round(s.total / 1048576)) + " MiB \u00b7 " + number(s.rows) + " rows";
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  async function start() {
    let status;
    try {
      status = await waitForLoad();
    } catch (e) {
      $("loading-text").textContent = e.message;
      return;
    }
    table.rows = status.rows;
    table.cols = status.cols;
    $("size").textContent =
      number(table.rows) + (table.rows === 1 ? " row" : " rows") + " \u00b7 " + number(table.cols) +
      (table.cols === 1 ? " column" : " columns");
    table.names = JSON.parse((await api("headers")).text);
    const first = parseRows((await api("rows", { offset: 0, limit: PAGE })).text);
    table.widths = table.names.map((n, c) => cellWidth([n + "   \u25b2", ...first.map((r) => r[c])]));
    // Narrow tables are widened to the window, each column by at most 100 px.
    const room = grid.clientWidth - numberWidth() - table.widths.reduce((a, b) => a + b, 0);
    if (room > 0 && table.cols)
      table.widths = table.widths.map((w) => w + Math.floor(Math.min(100, room / table.cols)));
    buildHead();
    view.question = { kind: "rows" };
    view.key = JSON.stringify(view.question);
    view.total = table.rows;
    view.pages.set(0, first);
    layout();
    render();
    describe();
    $("loading").hidden = true;
    document.body.dataset.ready = "true";
    api("warnings").then(({ text }) => {
      $("warnings-button").textContent = "Warnings (" + number(JSON.parse(text).count) + ")";
    }, (e) => showError(e.message));
  }

  grid.addEventListener("scroll", scheduleRender, { passive: true });
  window.addEventListener("resize", () => {
    if (table.cols) {
      layout();
      render();
    }
  });
  $("goto").addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    const row = parseInt(e.target.value, 10);
    if (row >= 1) scrollToRow(row - 1);
    grid.focus();
  });
  $("figures-button").addEventListener("click", showFigures);
  $("warnings-button").addEventListener("click", () => showWarnings().catch((e) => showError(e.message)));
  $("warnings-close").addEventListener("click", () => $("warnings").close());
  start().catch((e) => showError(e.message));
})();
