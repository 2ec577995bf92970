// The administration page: fills its tables from the JSON routes below /admin and sends the
// changes its buttons ask for. Values go into the page as text only.
"use strict";

const messages = document.getElementById("messages");

function report(text) {
  messages.textContent = text;
}

async function call(method, path, body) {
  const options = {method, headers: {Accept: "application/json"}};
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const answer = await fetch(path, options);
  const text = await answer.text();
  const data = text ? JSON.parse(text) : null;
  if (!answer.ok) throw new Error((data && data.message) || `${method} ${path}: ${answer.status}`);
  return data;
}

function cell(row, value) {
  const td = document.createElement("td");
  td.textContent = value === null || value === undefined ? "" : String(value);
  row.appendChild(td);
  return td;
}

function button(row, label, action) {
  const td = document.createElement("td");
  const element = document.createElement("button");
  element.type = "button";
  element.textContent = label;
  element.addEventListener("click", () => run(action));
  td.appendChild(element);
  row.appendChild(td);
}

function fill(tableId, entries, addRow) {
  const table = document.getElementById(tableId);
  if (!table) return;
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const entry of entries) {
    const row = document.createElement("tr");
    addRow(row, entry);
    body.appendChild(row);
  }
}

async function run(action) {
  try {
    await action();
    report("");
    await refresh();
  } catch (error) {
    report(error.message);
  }
}

async function loadAppState() {
  const state = await call("GET", "/admin/app-state");
  document.getElementById("app-state").textContent = `${state.type}${state.accomplished ? "" : " (pending)"}`;
}

async function loadSessions() {
  const sessions = await call("GET", "/admin/session-list");
  fill("sessions", sessions, (row, session) => {
    cell(row, session.address);
    cell(row, session.username);
    cell(row, session.authenticated ? "yes" : "no");
    cell(row, (session.auth_methods || []).join(", "));
    cell(row, session.validity);
    cell(row, session.session_id);
    button(row, "Delete sessions", () => call("POST", "/admin/delete-client-sessions", {client_addr: session.address}));
  });
}

async function loadBlockedClients() {
  const clients = await call("GET", "/admin/blocked-clients");
  fill("blocked-clients", clients, (row, address) => {
    cell(row, address);
    button(row, "Unblock", () => call("POST", "/admin/unblock-client", {client_addr: address}));
  });
}

async function loadDepots() {
  const depots = await call("GET", "/admin/depots");
  fill("depots", depots, (row, depot) => {
    cell(row, depot.id);
    cell(row, depot.description);
    cell(row, depot.isMasterDepot ? "yes" : "no");
    cell(row, depot.configserver ? "yes" : "no");
    cell(row, `${depot.used_product_sync_transfer_slots} / ${depot.max_product_sync_transfer_slots}`);
  });
}

async function loadLockedProducts() {
  const products = await call("GET", "/admin/locked-products-list");
  fill("locked-products", Object.entries(products), (row, [product, depots]) => {
    cell(row, product);
    cell(row, depots.join(", "));
    button(row, "Unlock", () => call("POST", `/admin/products/${encodeURIComponent(product)}/unlock`));
  });
}

async function loadUsers() {
  if (!document.getElementById("users")) return;
  const users = await call("GET", "/admin/user-list");
  fill("users", users, (row, user) => {
    cell(row, user.id);
    cell(row, (user.groups || []).join(", "));
    cell(row, user.internal_auth ? "yes" : "no");
    cell(row, user.token_auth ? "yes" : "no");
    cell(row, user.mfaState);
    cell(row, user.lastLogin);
  });
}

async function loadRpcCount() {
  const count = await call("GET", "/admin/rpc-count");
  document.getElementById("rpc-count").textContent = String(count.rpc_count);
}

async function refresh() {
  const loads = [loadAppState(), loadSessions(), loadBlockedClients(), loadDepots(), loadLockedProducts(), loadUsers(),
                 loadRpcCount()];
  const failures = (await Promise.allSettled(loads)).filter((result) => result.status === "rejected");
  if (failures.length > 0) report(failures.map((failure) => failure.reason.message).join("\n"));
  document.body.dataset.loaded = "true";
}

document.getElementById("set-maintenance").addEventListener("click", () =>
  run(() => call("POST", "/admin/app-state", {type: "maintenance", auto_add_to_address_exceptions: true})));
document.getElementById("set-normal").addEventListener("click", () =>
  run(() => call("POST", "/admin/app-state", {type: "normal"})));
document.getElementById("unblock-all").addEventListener("click", () => run(() => call("POST", "/admin/unblock-all")));
const install = document.getElementById("addon-install");
if (install) {
  install.addEventListener("submit", (event) => {
    event.preventDefault();
    run(async () => {
      const answer = await fetch("/admin/addons/install", {method: "POST", body: new FormData(install)});
      if (!answer.ok) throw new Error(`Installing the add-on failed: ${answer.status}`);
    });
  });
}

refresh();
