// app.js: keeps the table of varhost's live page in step with the registry.
//
// The page comes with a snapshot in it, shown at once. The stream then
// sends a "snapshot" (every variable, exact at a sequence number) and then
// "changes" (batches of events after it); each snapshot, the stream's first
// and any sent when this page fell behind, replaces everything. Texts from the
// registry only ever go into the document as textContent, never as markup.
"use strict";

const TYPE_NAMES = { 0: "text", 1: "integer", 2: "real" };
const KIND_CREATE = 3;

const vars = new Map(); // id -> {id, name, desc, type, value, locked, persist}
const rows = new Map(); // id -> <tr>
let sortKey = "name";
let sortAscending = true;

function cell(className) {
  const td = document.createElement("td");
  if (className) td.className = className;
  return td;
}

function fillRow(tr, v) {
  const cells = tr.children;
  cells[0].textContent = String(v.id);
  cells[1].textContent = v.name;
  cells[2].textContent = v.desc;
  cells[3].textContent = TYPE_NAMES[v.type] || String(v.type);
  cells[4].textContent = v.value;
  cells[5].textContent = [v.locked ? "locked" : "", v.persist ? "persist" : ""].filter(Boolean).join(" ");
}

function rowFor(v) {
  let tr = rows.get(v.id);
  if (!tr) {
    tr = document.createElement("tr");
    tr.dataset.id = String(v.id);
    for (const name of ["id", "name", "desc", "type", "value", "flags"]) tr.appendChild(cell(name));
    tr.addEventListener("click", () => {
      document.getElementById("write-name").value = vars.get(v.id).name;
    });
    rows.set(v.id, tr);
  }
  return tr;
}

function matches(v, needle) {
  if (!needle) return true;
  return [v.name, v.desc, v.value].some((text) => text.toLowerCase().includes(needle));
}

function compare(a, b) {
  const order = sortKey === "id" ? a.id - b.id : a.name.localeCompare(b.name) || a.id - b.id;
  return sortAscending ? order : -order;
}

// Puts the rows that match the search in the chosen order.
function layout() {
  const needle = document.getElementById("search").value.trim().toLowerCase();
  const shown = [...vars.values()].filter((v) => matches(v, needle)).sort(compare);
  document.getElementById("rows").replaceChildren(...shown.map((v) => rows.get(v.id)));
  for (const button of document.querySelectorAll("button.sort")) {
    button.classList.toggle("asc", button.dataset.key === sortKey && sortAscending);
    button.classList.toggle("desc", button.dataset.key === sortKey && !sortAscending);
  }
}

// Rows of variables still there are kept and refilled, so a snapshot that
// follows the one the page came with changes only what differs.
function loadSnapshot(snapshot) {
  const present = new Set(snapshot.vars.map((v) => v.id));
  for (const id of [...rows.keys()]) if (!present.has(id)) rows.delete(id);
  vars.clear();
  for (const v of snapshot.vars) {
    vars.set(v.id, v);
    fillRow(rowFor(v), v);
  }
  document.getElementById("write").hidden = !snapshot.write;
  layout();
}

function applyChanges(changes) {
  let relayout = false;
  for (const change of changes) {
    const old = vars.get(change.id);
    const v = old || { id: change.id, desc: "", locked: false, persist: false };
    relayout = relayout || !old || old.name !== change.name || change.kind === KIND_CREATE;
    v.name = change.name;
    v.type = change.type;
    v.value = change.value;
    // A change other than a write or a wait also carries the record's
    // description and flags, which it may have changed.
    for (const field of ["desc", "locked", "persist"]) if (field in change) v[field] = change[field];
    vars.set(v.id, v);
    fillRow(rowFor(v), v);
  }
  // A changed value can make a row match the search or stop matching it.
  if (relayout || document.getElementById("search").value) layout();
}

function setStatus(text, live) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.classList.toggle("live", live);
}

function follow() {
  const source = new EventSource("/events");
  source.addEventListener("snapshot", (e) => {
    loadSnapshot(JSON.parse(e.data));
    setStatus("live", true);
  });
  source.addEventListener("changes", (e) => applyChanges(JSON.parse(e.data)));
  // EventSource reconnects by itself; the next snapshot starts afresh.
  source.onerror = () => setStatus("reconnecting", false);
}

// The code's name and what went wrong, as the server said them.
function refusal(reply) {
  const parts = [reply.name || (reply.code !== undefined ? "code " + reply.code : ""), reply.error];
  return parts.filter(Boolean).join(": ");
}

async function write(event) {
  event.preventDefault();
  const result = document.getElementById("write-result");
  const body = {
    name: document.getElementById("write-name").value,
    value: document.getElementById("write-value").value,
  };
  try {
    const response = await fetch("/api/set", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reply = await response.json();
    result.textContent = response.ok ? "set" : "refused: " + refusal(reply);
  } catch (error) {
    result.textContent = "failed: " + error.message;
  }
}

function start() {
  document.getElementById("search").addEventListener("input", layout);
  for (const button of document.querySelectorAll("button.sort")) {
    button.addEventListener("click", () => {
      sortAscending = button.dataset.key === sortKey ? !sortAscending : true;
      sortKey = button.dataset.key;
      layout();
    });
  }
  document.getElementById("write").addEventListener("submit", write);
  const first = JSON.parse(document.getElementById("snapshot").textContent);
  if (first) {
    loadSnapshot(first);
    setStatus("loaded", false);
  }
  follow();
}

start();
