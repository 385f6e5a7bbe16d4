// What a person reads when a fax does not simply go through, in Debian's
// Chromium (headless, playwright-core), against the real host and fax
// service calling over the demo network (faxd/demo.net): a busy number, one
// that never answers, one that hangs up after page 1 of 2, one answered by
// no fax machine, a .zip, a file over the size limit (refused by the page,
// and by the host when the page's check is bypassed), a fax waiting behind
// another to the same number and cancelled there, the sent list, and the
// inbox with the cut-off fax marked and deleted. A screenshot of each is
// kept in artifacts/.
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { root, startHost, launchBrowser, finish } from "./browser_support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, "artifacts");
mkdirSync(artifacts, { recursive: true });



const folder = mkdtempSync(join(tmpdir(), "tormalin-outcomes-"));
const twoPages = join(root, "tests", "fixtures", "documents", "two-pages.pdf");
const zip = join(folder, "letters.zip");
// A ZIP archive's first bytes, as an office document's are.
writeFileSync(zip, Buffer.concat([Buffer.from("PK\x03\x04\x14\x00\x00\x00\x08\x00", "binary"), Buffer.alloc(400, 7)]));
const big = join(folder, "scan.pdf");
writeFileSync(big, Buffer.concat([readFileSync(twoPages), Buffer.alloc(2 * 1024 * 1024, 32)]));

// One line, so that a second fax to a number waits; line time five times
// real time, so that 45 s of ringing take 9 s.
const { host, port, errors } = await startHost(folder, ["--max-body", "1M"],
  ["--speed", "5", "--lines", "1", "--network", join(root, "faxd", "demo.net")]);
const browser = await launchBrowser();
const base = `http://127.0.0.1:${port}/`;
let failed = false;

async function newPage(context, log) {
  const page = await context.newPage();
  page.on("console", (m) => {
    const t = m.text();
    if (t.startsWith("progress ")) log.push(JSON.parse(t.slice(9)));
    if (t.startsWith("policy-violation ")) violations.push(t);
  });
  return page;
}

const violations = [];

// The upload page logs each state of its bar; a screenshot or a wait on the
// page's elements would wait for the form's pending navigation instead.
async function waitForLog(log, test, what, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const found = log.find(test);
    if (found) return found;
  }
  throw new Error(what + ": not seen in " + JSON.stringify(log.slice(-10)));
}

// Sends a document from the upload page and waits for the result page.
async function send(page, number, file) {
  await page.goto(base);
  await page.fill("#faxno", number);
  await page.setInputFiles("#document", file);
  await page.click("#send", { noWaitAfter: true });
  await page.waitForURL(/ready\.asp\?/, { timeout: 120000 });
  await page.waitForLoadState("load");
}

async function words(page) {
  return {
    outcome: await page.textContent("#outcome"),
    explanation: await page.textContent("#explanation"),
    title: await page.title(),
  };
}

try {
  const context = await browser.newContext({ viewport: { width: 1024, height: 900 } });
  await context.addInitScript(() => document.addEventListener("securitypolicyviolation",
    (e) => console.log(`policy-violation ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}`)));
  const progress = [];
  const page = await newPage(context, progress);

  // The upload page lists the demo numbers and names the size limit.
  await page.goto(base);
  await page.waitForSelector("#try-numbers:not([hidden])");
  const listed = await page.$$eval("#try-list li", (items) => items.map((i) => i.textContent));
  assert.ok(listed.some((t) => /^5550101 is busy$/.test(t)), "the busy number is listed: " + listed);
  assert.ok(listed.some((t) => /^5550103 hangs up after page 1/.test(t)), "the cut-off number is listed: " + listed);
  assert.match(await page.textContent("#document-hint"), /up to 1 MiB\.$/);
  await page.screenshot({ path: join(artifacts, "outcome-0-upload-page.png"), fullPage: true });

  const cases = [
    { name: "busy", number: "5550101", outcome: "The fax was not sent: the number is busy.",
      explanation: /^5550101 was busy\. Try again in a few minutes\.$/, title: "Tormalin: Not sent: busy" },
    { name: "no-answer", number: "5550102", outcome: "The fax was not sent: nobody answered.",
      explanation: /^5550102 rang for 45 s without an answer\./, title: "Tormalin: Not sent: no answer" },
    { name: "cut-off", number: "5550103", outcome: "The fax was cut off after page 1 of 2.",
      explanation: /The far end has the first page; page 2 did not arrive\./, title: "Tormalin: Cut off after page 1 of 2",
      pages: "1 of 2 sent" },
    { name: "not-fax", number: "5550104", outcome: "The fax was not sent: the number answered, but not as a fax machine.",
      explanation: /no fax machine answered/, title: "Tormalin: Not sent: not a fax number" },
    { name: "zip", number: "5550100", file: zip, outcome: "This kind of file cannot be faxed.",
      explanation: /\.zip.*Tormalin faxes PDF, PostScript, plain text and pictures/, title: "Tormalin: Not sent: file type" },
  ];
  for (const c of cases) {
    await send(page, c.number, c.file || twoPages);
    // The words come from /outcome once the page has loaded.
    await page.waitForFunction((t) => document.title === t, c.title, { timeout: 10000 })
      .catch(async () => assert.fail(`${c.name}: the title stayed "${await page.title()}"`));
    const w = await words(page);
    await page.screenshot({ path: join(artifacts, `outcome-${c.name}.png`), fullPage: true });
    assert.equal(w.outcome, c.outcome, c.name);
    assert.match(w.explanation, c.explanation, c.name);
    assert.equal(w.title, c.title, c.name);
    assert.doesNotMatch(w.explanation, /refused the document, or the number did not answer/);
    if (c.pages) assert.equal(await page.textContent("#pages"), c.pages);
    if (c.name === "cut-off") {
      // And as a phone shows it.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: join(artifacts, "outcome-cut-off-phone.png"), fullPage: true });
      await page.setViewportSize({ width: 1024, height: 900 });
    }
  }

  // Going back keeps the number.
  await page.goBack();
  await page.waitForFunction(() => document.getElementById("faxno").value !== "");
  assert.equal(await page.inputValue("#faxno"), "5550100");

  // The bar counted confirmed pages: the cut-off fax never filled it.
  const cutOff = progress.filter((p) => /to 5550103/.test(p.message));
  assert.ok(cutOff.length > 0, "the cut-off fax's pages were shown: " + JSON.stringify(progress));
  assert.ok(cutOff.every((p) => p.value < 100), "the bar stays short of full for a cut-off fax");
  assert.ok(progress.some((p) => /^Sending page 2 of 2 to 5550103 \(1 page confirmed\)$/.test(p.message)) ||
    progress.some((p) => /^Sending page 1 of 2 to 5550103 \(0 pages confirmed\)$/.test(p.message)),
  "the page being sent and the pages confirmed are told apart: " + JSON.stringify(cutOff));

  // Over the limit: the page refuses it before uploading, naming the limit.
  await page.goto(base);
  await page.fill("#faxno", "5550100");
  await page.setInputFiles("#document", big);
  await page.click("#send");
  assert.match(await page.textContent("#form-error"),
    /^This document is 2\.\d MiB: the most this server takes is 1 MiB\./);
  assert.ok(await page.isHidden("#progress-card"), "nothing was uploaded");
  await page.screenshot({ path: join(artifacts, "outcome-over-limit-page.png"), fullPage: true });
  // Past the page's check (a form without its script), the host's own 413 page says the same.
  await page.evaluate(() => {
    const old = document.getElementById("send-form");
    const bare = old.cloneNode(true);  // a clone has no listeners
    bare.action = "fax?Session=s0&Faxno=5550100&Page=ready.asp";
    old.replaceWith(bare);
  });
  await page.setInputFiles("#document", big);
  await Promise.all([page.waitForNavigation(), page.click("#send")]);
  assert.equal(await page.textContent("h1"), "The document is too large to fax");
  assert.match(await page.textContent(".outcome"), /larger than this server accepts \(1 MiB at most\)/);
  assert.equal(await page.getAttribute("a.button", "href"), "/");
  await page.screenshot({ path: join(artifacts, "outcome-over-limit-host.png"), fullPage: true });

  // A fax behind another to the same number waits, says so, and is cancelled there.
  const firstLog = [];
  const first = await newPage(context, firstLog);
  const second = await newPage(context, progress);
  // While the form's navigation is pending, Playwright's actions (and its
  // evaluations) wait for it; so the person is played inside the page: once
  // the card says the fax waits, the Cancel button is pressed.
  await second.addInitScript(() => {
    const press = () => {
      const wait = document.getElementById("progress-wait");
      const cancel = document.getElementById("cancel");
      if (wait && cancel && /same number/.test(wait.textContent) && !cancel.hidden) {
        console.log("pressing cancel");
        cancel.click();
        return;
      }
      setTimeout(press, 100);
    };
    document.addEventListener("DOMContentLoaded", press);
  });
  await first.goto(base);
  await first.fill("#faxno", "5550102");
  await first.setInputFiles("#document", twoPages);
  await first.click("#send", { noWaitAfter: true });
  await waitForLog(firstLog, (p) => p.phase === "Calling", "the first fax is being dialled");
  await second.goto(base);
  await second.fill("#faxno", "5550102");
  await second.setInputFiles("#document", twoPages);
  await second.click("#send", { noWaitAfter: true });
  const waiting = await waitForLog(progress, (p) => /same number/.test(p.wait), "the second fax waits");
  assert.equal(waiting.wait, "Waiting for 1 earlier fax to the same number: a number gets one call at a time.");
  await second.waitForURL(/ready\.asp\?/, { timeout: 60000 });
  await second.waitForFunction(() => document.title === "Tormalin: Fax cancelled", null, { timeout: 10000 });
  assert.equal(await second.textContent("#outcome"), "You cancelled the fax.");
  assert.equal(await second.textContent("#explanation"), "It was stopped before any page reached 5550102.");
  await second.screenshot({ path: join(artifacts, "outcome-cancelled.png"), fullPage: true });
  await first.waitForURL(/ready\.asp\?/, { timeout: 60000 });

  // The sent list has every fax, newest first, in the same words.
  await page.goto(base + "sent");
  await page.waitForSelector(".sent-fax");
  const rows = await page.$$eval(".sent-fax", (cards) => cards.map((c) => ({
    title: c.querySelector(".outcome-title").textContent,
    number: c.querySelector(".number").textContent,
    document: c.querySelector(".document").textContent,
    pages: c.querySelector(".pages-sent").textContent,
  })));
  await page.screenshot({ path: join(artifacts, "outcome-sent-list.png"), fullPage: true });
  const titles = rows.map((r) => r.title);
  for (const t of ["Fax cancelled", "Not sent: no answer", "Not sent: file type", "Not sent: not a fax number",
    "Cut off after page 1 of 2", "Not sent: busy"])
    assert.ok(titles.includes(t), `the sent list has "${t}": ` + JSON.stringify(rows));
  assert.equal(titles[titles.length - 1], "Not sent: busy", "oldest last");
  const cut = rows.find((r) => r.title === "Cut off after page 1 of 2");
  assert.deepEqual(cut, { title: "Cut off after page 1 of 2", number: "5550103", document: "two-pages.pdf",
    pages: "1 of 2" });
  assert.ok(rows.some((r) => r.document === "letters.zip"));

  // The inbox marks the cut-off fax, and a fax can be deleted.
  page.on("dialog", (d) => d.accept());
  await page.goto(base + "inbox");
  const cutCard = page.locator(".fax.cut-off", { hasText: "To 5550103" });
  await cutCard.waitFor();
  assert.equal(await cutCard.locator(".cut-off").textContent(),
    "Cut off: the call dropped after page 1 of 2, so only the first page arrived.");
  await page.waitForSelector(".fax.cut-off:not(.preparing) img");
  await page.screenshot({ path: join(artifacts, "outcome-inbox-cut-off.png"), fullPage: true });
  assert.ok(await page.isHidden("#received-section"), "no fax came in on a real line");
  await cutCard.locator(".delete").click();
  await page.waitForFunction(() => ![...document.querySelectorAll(".fax h2")].some((h) => h.textContent === "To 5550103"));
  const left = await page.$$eval(".fax h2", (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(left, [], "the cut-off fax was the only one received: " + left);
  assert.ok(await page.isVisible("#virtual-section .empty"));

  assert.deepEqual(violations, [], "the pages keep to the security policy");
  console.log("outcomes browser test passed; screenshots in " + artifacts);
} catch (e) {
  failed = true;
  console.error(e);
  console.error("host output:\n" + errors().split("\n").filter((l) => !l.startsWith("127.0.0.1 - ")).join("\n"));
} finally {
  await finish(browser, host, folder);
}
process.exit(failed ? 1 : 0);
