// Logs in with the form's fields as the JSON body that /auth/login reads, then goes on to the page
// the login was asked for. Only a path of this server is followed.
"use strict";

const form = document.getElementById("login");
const failure = document.getElementById("login-error");

// The wanted page is resolved as the browser resolves a link (which drops tabs and line breaks and
// reads a backslash as a slash, so "/\t/host" would lead to another host), and followed only when
// it stays on this origin; the absolute address keeps a path such as "//host" on this server too.
function target() {
  const wanted = new URLSearchParams(window.location.search).get("redirect");
  if (wanted && wanted.startsWith("/")) {
    try {
      const url = new URL(wanted, window.location.origin);
      if (url.origin === window.location.origin) return url.href;
    } catch (error) {
      // No address at all: the default page.
    }
  }
  return "/admin";
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  failure.textContent = "";
  const body = {username: form.elements.username.value, password: form.elements.password.value};
  const otp = form.elements.mfa_otp;
  if (otp && otp.value) body.mfa_otp = otp.value;
  try {
    const answer = await fetch("/auth/login", {
      method: "POST",
      headers: {"Content-Type": "application/json", Accept: "application/json"},
      body: JSON.stringify(body),
    });
    if (answer.ok) {
      window.location.assign(target());
      return;
    }
    const text = await answer.text();
    let message = `Login failed (${answer.status})`;
    try {
      const data = JSON.parse(text);
      if (data && data.message) message = data.message;
    } catch (error) {
      // Not the JSON error form: keep the status.
    }
    failure.textContent = message;
  } catch (error) {
    failure.textContent = String(error);
  }
});
