// The picture server's page: recent bills, bills found by shop, user or date, a bill's
// thumbnails and a full-size viewer. It reads only the server's JSON routes (/api/bills,
// /api/bill, /api/picture) and its picture routes (/GetImage/hash/DIGEST, ?w= for
// thumbnails); when the server asks for a login, a refusal (401) sends it to /login.
// The address bar keeps the view (#bill/KEY/ACTION, #digest/DIGEST,
// #bills?shop=S&user=U&date=D), so the back button and links work.
"use strict";

const $ = (id) => document.getElementById(id);
const BILLS_PER_PAGE = 20;
const PICTURES_PER_PAGE = 60;
const THUMB_WIDTH = 320;
const COVER_WIDTH = 160;

class Unreachable extends Error {}

// Every load that fills the page takes a ticket; an answer whose ticket is no longer
// the latest belongs to a view the user has left and is dropped, so two loads never
// fill one list.
let latestTicket = 0;
function takeTicket() {
  document.body.classList.add("loading");
  return ++latestTicket;
}
function isCurrent(ticket) {
  if (ticket !== latestTicket) return false;
  document.body.classList.remove("loading");
  return true;
}

async function getJson(url) {
  let response;
  try {
    // X-Requested-With: a refusal then asks for the login page, not the browser's dialog.
    response = await fetch(url, { headers: { Accept: "application/json", "X-Requested-With": "fetch" } });
  } catch (failure) {
    throw new Unreachable(String(failure));
  }
  if (response.status === 401) {
    // The login has ended: back here, at this view, once logged in again.
    location.assign("/login" + location.hash);
    return new Promise(() => {});
  }
  let body = null;
  try { body = await response.json(); } catch (ignored) { /* not JSON */ }
  if (response.status >= 500) throw new Unreachable(body && body.error);
  return { status: response.status, body };
}

// A JSON route's answer; null when a later load has taken over. A catalogue out of
// reach is said at once and answered { unreachable: true }.
async function load(url, ticket) {
  let answer;
  try {
    answer = await getJson(url);
  } catch (failure) {
    if (!isCurrent(ticket)) return null;
    if (failure instanceof Unreachable) { sayUnreachable(); return { unreachable: true }; }
    throw failure;
  }
  if (!isCurrent(ticket)) return null;
  return answer;
}

function refused(answer) {
  say((answer.body && answer.body.error) || "The request failed (status " + answer.status + ").", true);
}

function pictureUrl(digest, width) {
  return "/GetImage/hash/" + encodeURIComponent(digest) + (width ? "?w=" + width : "");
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
  if (bytes == null || Number.isNaN(bytes)) return "";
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

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text != null) e.textContent = text;
  return e;
}

// A thumbnail that turns into a placeholder when the server has none to give (a
// picture it cannot read, a file gone).
function thumbnail(digest, width, className, alt) {
  const img = element("img", className);
  img.loading = "lazy";
  img.alt = alt || "";
  img.addEventListener("error", () => {
    const broken = element("div", "broken " + (className || ""), "No preview");
    img.replaceWith(broken);
  });
  img.src = pictureUrl(digest, width);
  return img;
}

// Landing page and found bills: the newest first, a page at a time.
let billsQuery = null, nextBills = null;
async function showBills(query, more) {
  show("recent");
  const ticket = takeTicket();
  if (!more) {
    $("bill-rows").textContent = "";
    nextBills = null;
    billsQuery = query;
    const narrowed = ["shop", "user", "date"].filter((name) => query.get(name));
    $("recent-title").textContent = narrowed.length
      ? "Bills of " + narrowed.map((name) => name + " " + query.get(name)).join(", ")
      : "Recent bills";
    $("find-shop").value = query.get("shop") || "";
    $("find-user").value = query.get("user") || "";
    $("find-date").value = query.get("date") || "";
  }
  const params = new URLSearchParams(billsQuery);
  params.set("limit", BILLS_PER_PAGE);
  if (more && nextBills) params.set("before", nextBills);
  $("more-bills").hidden = true;
  const answer = await load("/api/bills?" + params, ticket);
  if (!answer || answer.unreachable) return;
  if (answer.status !== 200) return refused(answer);
  say("");
  const rows = $("bill-rows");
  for (const bill of answer.body.bills) rows.appendChild(billRow(bill));
  if (!rows.children.length) say(billsQuery.toString() ? "No bills match." : "No bills are catalogued yet.");
  nextBills = answer.body.next;
  $("more-bills").hidden = !nextBills;
}

function billRow(bill) {
  const tr = document.createElement("tr");
  const link = element("a", null, bill.KeyID);
  link.href = billHash(bill.KeyID, bill.Action);
  const cover = element("td", "cover");
  if (bill.Cover) cover.appendChild(thumbnail(bill.Cover, COVER_WIDTH, "cover", "Cover of " + bill.KeyID));
  const key = element("td", "key");
  key.appendChild(link);
  const count = element("td", "count", String(bill.Pictures));
  count.appendChild(element("span", "unit", bill.Pictures === 1 ? " picture" : " pictures"));
  tr.append(cover, key, element("td", "action", bill.Action), element("td", "who", bill.ShopID + " / " + bill.UserID),
            count, element("td", "date", formatDate(bill.Newest)));
  tr.addEventListener("click", (event) => { if (event.target !== link) location.hash = link.hash; });
  return tr;
}

// A bill: its thumbnails in catalogue order, a page at a time.
let pictures = [];
let currentBill = null;
async function showBill(key, action, more) {
  show("bill");
  const ticket = takeTicket();
  if (!more) {
    pictures = [];
    $("grid").textContent = "";
    currentBill = { key, action };
    $("bill-title").textContent = "Bill " + key + (action ? " · " + action : "");
    $("bill-facts").textContent = "";
    $("bill-summary").textContent = "";
  }
  $("more-pictures").hidden = true;
  let url = "/api/bill?key=" + encodeURIComponent(key) + "&offset=" + pictures.length + "&limit=" + PICTURES_PER_PAGE;
  if (action) url += "&action=" + encodeURIComponent(action);
  const answer = await load(url, ticket);
  if (!answer) return;
  if (answer.unreachable) return show(null);
  if (answer.status === 404) {
    show(null);
    return say("No such bill: nothing is catalogued under KeyID \u201c" + key + "\u201d" +
               (action ? " with action \u201c" + action + "\u201d" : "") + ".", true);
  }
  if (answer.status !== 200) return refused(answer);
  say("");
  const first = pictures.length;
  for (const row of answer.body.rows) pictures.push(row);
  for (let i = first; i < pictures.length; ++i) $("grid").appendChild(tile(pictures[i], i));
  const total = answer.body.total;
  $("bill-facts").replaceChildren(...facts(answer.body.about));
  $("bill-summary").textContent = total + (total === 1 ? " picture" : " pictures") +
    (pictures.length < total ? ", " + pictures.length + " shown" : "");
  $("more-pictures").hidden = pictures.length >= total;
}

// Shop, user, action and dates of the whole bill, as labelled items.
function facts(about) {
  const when = about.First === about.Last ? formatDate(about.First)
    : formatDate(about.First) + " – " + formatDate(about.Last);
  const items = [["Shop", about.ShopIDs.join(", ")], ["User", about.UserIDs.join(", ")],
                 ["Action", about.Actions.join(", ")], ["Date", when]];
  return items.filter(([, value]) => value).map(([label, value]) => {
    const item = element("span", "fact");
    item.append(element("span", "label", label), " " + value);
    return item;
  });
}

function tile(row, index) {
  const li = document.createElement("li");
  const button = element("button", "thumb");
  button.title = "Open full size";
  button.appendChild(thumbnail(row.F_Hash, THUMB_WIDTH, null, row.F_FullName));
  button.addEventListener("click", () => openViewer(index));
  const name = element("div", "name", row.F_FullName || row.F_Name || row.F_Hash);
  name.title = name.textContent;
  const detail = element("div", "detail");
  detail.append(element("span", null, formatDate(row.F_Datetime)), element("span", null, formatSize(row.F_Size)));
  const meta = element("div", "meta");
  meta.append(name, detail);
  li.append(button, meta);
  return li;
}

// The full-size viewer over a list of catalogue rows, with previous and next.
let viewing = { list: [], index: 0 };
function openViewer(index, list) {
  viewing = { list: list || pictures, index };
  $("viewer").hidden = false;
  renderViewer();
}
function renderViewer() {
  const row = viewing.list[viewing.index];
  const img = $("viewer-image");
  img.src = pictureUrl(row.F_Hash);
  img.alt = row.F_FullName || row.F_Hash;
  const download = $("viewer-download");
  download.href = pictureUrl(row.F_Hash);
  download.download = row.F_FullName || row.F_Hash + ".jpg";
  const caption = $("viewer-caption");
  const first = element("div", "line");
  const parts = [row.F_FullName, formatDate(row.F_Datetime), formatSize(row.F_Size)].filter(Boolean);
  if (viewing.list.length > 1) parts.push((viewing.index + 1) + " of " + viewing.list.length);
  first.textContent = parts.join(" · ");
  const second = element("div", "line");
  if (row.F_KeyID) {
    const link = element("a", null, "Bill " + row.F_KeyID + (row.F_Action ? " · " + row.F_Action : ""));
    link.href = billHash(row.F_KeyID, row.F_Action);
    second.append(link);
  }
  for (const [label, value] of [["Shop", row.F_ShopID], ["User", row.F_UserID]])
    if (value) second.append(" · " + label + " " + value);
  caption.replaceChildren(first, second);
  $("viewer-prev").disabled = viewing.index === 0;
  $("viewer-next").disabled = viewing.index >= viewing.list.length - 1;
}
function step(by) {
  const index = viewing.index + by;
  if (index < 0 || index >= viewing.list.length) return;
  viewing.index = index;
  renderViewer();
}
function hideViewer() {
  $("viewer").hidden = true;
  $("viewer-image").removeAttribute("src");
}
function closeViewer() {
  hideViewer();
  if (location.hash.startsWith("#digest/")) history.back();
}

// A picture by digest: its catalogue rows name the bills it belongs to.
async function showDigest(digest) {
  if (!/^[0-9A-Fa-f]{40}$/.test(digest)) return say("\u201c" + digest + "\u201d is not a digest: a digest is 40 hexadecimal digits.", true);
  const ticket = takeTicket();
  const answer = await load("/api/picture?digest=" + encodeURIComponent(digest), ticket);
  if (!answer || answer.unreachable) return;
  if (answer.status === 404) return say("No picture has the digest " + digest + ".", true);
  if (answer.status !== 200) return refused(answer);
  say("");
  openViewer(0, answer.body.rows);
}

function decodedParts(text) {
  try {
    return text.split("/").map(decodeURIComponent);
  } catch (malformed) {
    return null;
  }
}

function route() {
  hideViewer();
  const hash = location.hash.replace(/^#/, "");
  if (hash.startsWith("bills?")) return showBills(new URLSearchParams(hash.slice(6)), false);
  const parts = decodedParts(hash);
  if (!parts) {
    if ($("recent").hidden && $("bill").hidden) show("recent");
    return say("This address cannot be read (a malformed % escape): " + location.hash, true);
  }
  if (parts[0] === "bill" && parts[1]) {
    $("bill-key").value = parts[1];
    $("bill-action").value = parts[2] || "";
    return showBill(parts[1], parts[2] || "");
  }
  if (parts[0] === "digest" && parts[1]) {
    if ($("recent").hidden && $("bill").hidden) showBills(new URLSearchParams(), false).then(() => showDigest(parts[1]));
    else showDigest(parts[1]);
    return;
  }
  return showBills(new URLSearchParams(), false);
}

function go(target) {
  if (location.hash === target) route(); else location.hash = target;
}

$("bill-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const key = $("bill-key").value.trim(), action = $("bill-action").value.trim();
  if (key) go(billHash(key, action));
});
$("digest-form").addEventListener("submit", (event) => {
  event.preventDefault();
  go("#digest/" + encodeURIComponent($("digest").value.trim()));
});
$("find-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const query = new URLSearchParams();
  for (const name of ["shop", "user", "date"]) {
    const value = $("find-" + name).value.trim();
    if (value) query.set(name, value);
  }
  go(query.toString() ? "#bills?" + query : "#");
});
$("more-bills").addEventListener("click", () => showBills(billsQuery, true));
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
// Logged in (the server's login is on): the user's name, readable beside the session
// cookie that scripts cannot read, and a way out. The logout form carries the token the
// login gave, which no page of another site can read, taken when it is sent: a login in
// another tab gives a new one.
const cookie = (name) => {
  const pair = document.cookie.split("; ").find((p) => p.startsWith(name + "="));
  return pair === undefined ? undefined : decodeURIComponent(pair.slice(name.length + 1));
};
const user = cookie("picserver_user");
if (user) {
  $("who").textContent = user;
  $("logout-form").hidden = false;
}
$("logout-form").addEventListener("submit", () => { $("logout-token").value = cookie("picserver_csrf") || ""; });
window.addEventListener("hashchange", route);
route();
