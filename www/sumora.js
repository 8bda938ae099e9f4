// The script panel: asks the bare-answer programs for the sum and shows it
// next to the button that asked. The URLs are relative to the page, so the
// same files work wherever the site mounts Sumora (at / or under /sumora/).
"use strict";

const calls = {
  "query-get": (query) => fetch("cgi-bin/sumbare_query?" + query),
  "body-post": (query) => fetch("cgi-bin/sumbare_body", formPost(query)),
  "either-get": (query) => fetch("cgi-bin/ajax/sumbare_either?" + query),
  "either-post": (query) => fetch("cgi-bin/ajax/sumbare_either", formPost(query)),
};

function formPost(query) {
  return {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: query,
  };
}

async function ask(name) {
  const panel = document.getElementById("script-panel");
  const output = document.getElementById("answer-" + name);
  output.classList.remove("error");
  if (!panel.reportValidity()) return;
  const query = new URLSearchParams(new FormData(panel)).toString();
  output.textContent = "…";
  try {
    const response = await calls[name](query);
    const text = await response.text();
    if (!response.ok) throw new Error("the server answered " + response.status);
    if (!/^-?\d+$/.test(text)) throw new Error("the answer was not a number");
    output.textContent = text;
  } catch (error) {
    output.classList.add("error");
    output.textContent = "Could not add: " + error.message + ".";
  }
}

for (const button of document.querySelectorAll("#script-panel button[data-call]")) {
  button.addEventListener("click", () => ask(button.dataset.call));
}
document.getElementById("script-panel").addEventListener("submit", (event) => event.preventDefault());
