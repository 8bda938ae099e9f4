// The demo page in a real chromium, served by a real web server: both forms,
// every script button, the keyboard, a narrow screen and a failed request.
// SUMORA_URL is the served site, at the root of a server or under a prefix
// (http://host:port/sumora); every request the page makes must stay under it.
// CHROMIUM may name the browser, otherwise it is looked up on PATH;
// SCREENSHOT_DIR receives the screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const baseUrl = process.env.SUMORA_URL?.replace(/\/+$/, "");
const screenshotDir = process.env.SCREENSHOT_DIR ?? ".";

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {}
    }
  }
  throw new Error("no chromium on PATH; set CHROMIUM to the browser's path");
}

let browser;
before(async () => {
  assert.ok(baseUrl, "SUMORA_URL must name the served site");
  mkdirSync(screenshotDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});
after(async () => {
  await browser?.close();
});

// A fresh page that records every console error and uncaught exception (a
// Content-Security-Policy violation is one), and as an error every request
// that leaves the site's own URL prefix. The page must come with the shipped
// policy, so that every test runs under it.
async function openDemo(options = {}) {
  const page = await browser.newPage(options);
  const errors = [];
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // The answer pages have no icon link, so the browser asks the server's
    // root for /favicon.ico; under a prefix that is the host site's file.
    const url = message.location().url;
    if (url === new URL("/favicon.ico", baseUrl).href && url !== baseUrl + "/favicon.ico") return;
    errors.push(message.text() + (url ? ` (${url})` : ""));
  });
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("request", (request) => {
    if (!request.url().startsWith(baseUrl + "/")) errors.push("request outside the site: " + request.url());
  });
  const response = await page.goto(baseUrl + "/");
  const policy = response.headers()["content-security-policy"] ?? "";
  assert.match(policy, /default-src 'self'/, `the page came with Content-Security-Policy '${policy}'`);
  assert.match(policy, /frame-ancestors 'none'/, `the page came with Content-Security-Policy '${policy}'`);
  return { page, errors };
}

test("the GET form opens the answer page", async () => {
  const { page, errors } = await openDemo();
  await page.getByLabel("First number").first().fill("3");
  await page.getByLabel("Second number").first().fill("4");
  await page.getByRole("button", { name: "Add by GET" }).click();
  await page.waitForURL(baseUrl + "/cgi-bin/sumpage_query?first=3&second=4");
  assert.match(await page.textContent("body"), /The answer is: 3 \+ 4 = 7/);
  await page.screenshot({ path: join(screenshotDir, "result-page.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the POST form opens the answer page with the echoed body", async () => {
  const { page, errors } = await openDemo();
  await page.fill("#post-first", "-20");
  await page.fill("#post-second", "62");
  await page.getByRole("button", { name: "Add by POST" }).click();
  await page.waitForURL(baseUrl + "/cgi-bin/sumpage_body");
  const text = await page.textContent("body");
  assert.match(text, /The entity body from the POST method was \[first=-20&second=62\]/);
  assert.match(text, /The answer is: -20 \+ 62 = 42/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("each script button shows the sum beside it", async () => {
  const { page, errors } = await openDemo();
  await page.fill("#script-first", "2147483647");
  await page.fill("#script-second", "1");
  for (const call of ["query-get", "body-post", "either-get", "either-post"]) {
    await page.click(`button[data-call="${call}"]`);
    await page.waitForFunction((id) => document.getElementById(id).textContent !== "…" &&
                                      document.getElementById(id).textContent !== "",
                               `answer-${call}`);
    assert.equal(await page.textContent(`#answer-${call}`), "-2147483648", call);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("the panel works from the keyboard on a narrow screen", async () => {
  const { page, errors } = await openDemo({ viewport: { width: 360, height: 740 } });
  await page.focus("#script-first");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("5");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("6");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("answer-query-get").textContent === "11");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
  await page.screenshot({ path: join(screenshotDir, "demo-page-narrow.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failed request shows a clear message", async () => {
  const { page } = await openDemo();
  await page.route("**/cgi-bin/sumbare_body", (route) => route.abort("connectionrefused"));
  await page.click('button[data-call="body-post"]');
  await page.waitForFunction(() => document.getElementById("answer-body-post").textContent.startsWith("Could not add"));
  assert.ok(await page.$eval("#answer-body-post", (node) => node.classList.contains("error")));
  await page.close();
});

test("the demo page", async () => {
  const { page, errors } = await openDemo({ viewport: { width: 1100, height: 900 } });
  await page.screenshot({ path: join(screenshotDir, "demo-page.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the shipped policy is enforced, and a violation fails the tests", async () => {
  const { page, errors } = await openDemo();
  // What an injected inline script would do: the policy refuses to run it,
  // and the refusal is a console error that every other test would fail on.
  const ran = await page.evaluate(() => {
    window.sumoraInlineRan = false;
    const script = document.createElement("script");
    script.textContent = "window.sumoraInlineRan = true;";
    document.body.append(script);
    return window.sumoraInlineRan;
  });
  assert.equal(ran, false, "an inline script ran under the shipped policy");
  await page.waitForTimeout(200);
  assert.ok(errors.some((error) => /Content Security Policy/.test(error)),
            `no violation reported: ${JSON.stringify(errors)}`);
  await page.close();
});
