// Switches the welcome page off and goes on to the administration interface.
"use strict";
document.getElementById("deactivate").addEventListener("submit", async (event) => {
  event.preventDefault();
  const answer = await fetch("/welcome/deactivate", {method: "POST"});
  if (answer.ok) window.location.href = "/admin";
});
