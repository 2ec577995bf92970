// Logs in with the form's fields as the JSON body that /auth/login reads, then goes on to the page
// the login was asked for. Only a path of this server is followed.
"use strict";

const form = document.getElementById("login");
const failure = document.getElementById("login-error");

function target() {
  const wanted = new URLSearchParams(window.location.search).get("redirect");
  if (wanted && wanted.startsWith("/") && !wanted.startsWith("//") && !wanted.startsWith("/\\")) return wanted;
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
