// The picture server's page: recent bills, a bill's thumbnails and a full-size viewer.
// It reads only the server's JSON routes (/api/bills, /api/bill) and its picture routes
// (/GetImage/hash/DIGEST, ?w= for thumbnails). The address bar keeps the view
// (#bill/KEY/ACTION, #digest/DIGEST), so the back button and links work.
"use strict";

const $ = (id) => document.getElementById(id);
const BILL_PAGE = 60;
const THUMB_WIDTH = 320;

class Unreachable extends Error {}

async function getJson(url) {
  let response;
  try {
    response = await fetch(url, { headers: { Accept: "application/json" } });
  } catch (failure) {
    throw new Unreachable(String(failure));
  }
  let body = null;
  try { body = await response.json(); } catch (ignored) { /* not JSON */ }
  if (response.status >= 500) throw new Unreachable(body && body.error);
  return { status: response.status, body };
}

function show(section) {
  for (const id of ["recent", "bill"]) $(id).hidden = id !== section;
}

function say(text, isError) {
  const box = $("message");
  box.textContent = text || "";
  box.className = isError ? "message error" : "message";
  box.hidden = !text;
}

function sayUnreachable() {
  say("The catalogue cannot be reached at the moment. The server is up; try again in a little while.", true);
}

function formatSize(bytes) {
  if (bytes == null) return "";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(bytes < 10240 ? 1 : 0) + " KB";
  return (bytes / 1024 / 1024).toFixed(1) + " MB";
}

function formatDate(text) {
  return text ? text.replace("T", " ").replace(/\.\d+$/, "") : "";
}

function billHash(key, action) {
  return "#bill/" + encodeURIComponent(key) + (action ? "/" + encodeURIComponent(action) : "");
}

// Landing page: the newest bills, a page at a time.
let nextBills = null;
async function showRecent(more) {
  show("recent");
  if (!more) {
    $("bill-rows").textContent = "";
    nextBills = null;
  }
  let url = "/api/bills?limit=20";
  if (more && nextBills) url += "&before=" + encodeURIComponent(nextBills);
  let answer;
  try {
    answer = await getJson(url);
  } catch (failure) {
    if (failure instanceof Unreachable) return sayUnreachable();
    throw failure;
  }
  say("");
  const rows = $("bill-rows");
  for (const bill of answer.body.bills) {
    const tr = document.createElement("tr");
    const link = document.createElement("a");
    link.href = billHash(bill.KeyID, bill.Action);
    link.textContent = bill.KeyID;
    const cells = [link, bill.Action, bill.ShopID + " / " + bill.UserID, String(bill.Pictures), formatDate(bill.Newest)];
    for (const value of cells) {
      const td = document.createElement("td");
      if (typeof value === "string") td.textContent = value; else td.appendChild(value);
      tr.appendChild(td);
    }
    tr.addEventListener("click", (event) => { if (event.target !== link) location.hash = link.hash; });
    rows.appendChild(tr);
  }
  if (!rows.children.length) say("No bills are catalogued yet.");
  nextBills = answer.body.next;
  $("more-bills").hidden = !nextBills;
}

// A bill: its thumbnails in catalogue order, a page at a time.
let pictures = [];
let currentBill = null;
async function showBill(key, action, more) {
  show("bill");
  if (!more) {
    pictures = [];
    $("grid").textContent = "";
    currentBill = { key, action, total: 0 };
    $("bill-title").textContent = "Bill " + key + (action ? " · " + action : "");
    $("bill-summary").textContent = "";
  }
  let url = "/api/bill?key=" + encodeURIComponent(key) + "&offset=" + pictures.length + "&limit=" + BILL_PAGE;
  if (action) url += "&action=" + encodeURIComponent(action);
  let answer;
  try {
    answer = await getJson(url);
  } catch (failure) {
    if (failure instanceof Unreachable) { show(null); return sayUnreachable(); }
    throw failure;
  }
  if (answer.status === 404) {
    show(null);
    return say("No such bill: nothing is catalogued under KeyID \u201c" + key + "\u201d" +
               (action ? " with action \u201c" + action + "\u201d" : "") + ".", true);
  }
  if (answer.status !== 200) return say((answer.body && answer.body.error) || "The request failed.", true);
  say("");
  currentBill.total = answer.body.total;
  const first = pictures.length;
  for (const row of answer.body.rows) pictures.push(row);
  for (let i = first; i < pictures.length; ++i) $("grid").appendChild(tile(pictures[i], i));
  const total = answer.body.total;
  $("bill-summary").textContent = total + (total === 1 ? " picture" : " pictures") +
    (pictures.length < total ? ", " + pictures.length + " shown" : "");
  $("more-pictures").hidden = pictures.length >= total;
}

function tile(row, index) {
  const li = document.createElement("li");
  const button = document.createElement("button");
  button.className = "thumb";
  button.title = "Open full size";
  const img = document.createElement("img");
  img.loading = "lazy";
  img.alt = row.F_FullName || "";
  img.src = "/GetImage/hash/" + row.F_Hash + "?w=" + THUMB_WIDTH;
  img.addEventListener("error", () => {
    const broken = document.createElement("div");
    broken.className = "broken";
    broken.textContent = "No preview";
    img.replaceWith(broken);
  });
  button.appendChild(img);
  button.addEventListener("click", () => openViewer(index));
  const meta = document.createElement("div");
  meta.className = "meta";
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = row.F_FullName || row.F_Name || row.F_Hash;
  name.title = name.textContent;
  const detail = document.createElement("div");
  detail.className = "detail";
  const date = document.createElement("span");
  date.textContent = formatDate(row.F_Datetime);
  const size = document.createElement("span");
  size.textContent = formatSize(row.F_Size);
  detail.append(date, size);
  meta.append(name, detail);
  li.append(button, meta);
  return li;
}

// The full-size viewer over a list of pictures, with previous and next.
let viewing = { list: [], index: 0 };
function openViewer(index, list) {
  viewing = { list: list || pictures, index };
  $("viewer").hidden = false;
  renderViewer();
}
function renderViewer() {
  const row = viewing.list[viewing.index];
  const img = $("viewer-image");
  img.src = "/GetImage/hash/" + row.F_Hash;
  img.alt = row.F_FullName || row.F_Hash;
  const parts = [row.F_FullName, formatDate(row.F_Datetime), formatSize(row.F_Size)].filter(Boolean);
  if (viewing.list.length > 1) parts.push((viewing.index + 1) + " of " + viewing.list.length);
  $("viewer-caption").textContent = parts.join(" · ");
  $("viewer-prev").disabled = viewing.index === 0;
  $("viewer-next").disabled = viewing.index >= viewing.list.length - 1;
}
function step(by) {
  const index = viewing.index + by;
  if (index < 0 || index >= viewing.list.length) return;
  viewing.index = index;
  renderViewer();
}
function closeViewer() {
  $("viewer").hidden = true;
  $("viewer-image").removeAttribute("src");
  if (location.hash.startsWith("#digest/")) history.back();
}

// A picture by digest, checked with HEAD before the viewer opens.
async function showDigest(digest) {
  let response;
  try {
    response = await fetch("/GetImage/hash/" + encodeURIComponent(digest), { method: "HEAD" });
  } catch (failure) {
    return sayUnreachable();
  }
  if (response.status === 404) return say("No picture has the digest " + digest + ".", true);
  if (response.status >= 500) return sayUnreachable();
  say("");
  const size = Number(response.headers.get("Content-Length"));
  openViewer(0, [{ F_Hash: digest, F_FullName: digest.toUpperCase(), F_Size: size }]);
}

function route() {
  const parts = location.hash.replace(/^#/, "").split("/").map(decodeURIComponent);
  $("viewer").hidden = true;
  if (parts[0] === "bill" && parts[1]) {
    $("bill-key").value = parts[1];
    $("bill-action").value = parts[2] || "";
    return showBill(parts[1], parts[2] || "");
  }
  if (parts[0] === "digest" && parts[1]) {
    if ($("recent").hidden && $("bill").hidden) showRecent(false);
    return showDigest(parts[1]);
  }
  return showRecent(false);
}

$("bill-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const key = $("bill-key").value.trim(), action = $("bill-action").value.trim();
  if (!key) return;
  const target = billHash(key, action);
  if (location.hash === target) route(); else location.hash = target;
});
$("digest-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const digest = $("digest").value.trim();
  const target = "#digest/" + encodeURIComponent(digest);
  if (location.hash === target) route(); else location.hash = target;
});
$("more-bills").addEventListener("click", () => showRecent(true));
$("more-pictures").addEventListener("click", () => showBill(currentBill.key, currentBill.action, true));
$("viewer-prev").addEventListener("click", () => step(-1));
$("viewer-next").addEventListener("click", () => step(1));
$("viewer-close").addEventListener("click", closeViewer);
$("viewer").addEventListener("click", (event) => { if (event.target === $("viewer")) closeViewer(); });
document.addEventListener("keydown", (event) => {
  if ($("viewer").hidden) return;
  if (event.key === "Escape") closeViewer();
  else if (event.key === "ArrowLeft") step(-1);
  else if (event.key === "ArrowRight") step(1);
});
window.addEventListener("hashchange", route);
route();
