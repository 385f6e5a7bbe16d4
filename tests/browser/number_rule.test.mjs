// The upload page checks a fax number with the rule the host serves at
// /site-info (faxwire/fax_number.h) and keeps none of its own: the served
// rule's words are the page's hint and refusal, a number the rule takes
// goes out as its digits, and a rule served otherwise is followed as
// served. A rule that has not come yet is asked for again when the form is
// sent. The fax requests are answered in the browser (204, the page
// stays) and never reach the host: what is tested is what the page sends.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startHost, launchBrowser, finish } from "./browser_support.mjs";

const folder = mkdtempSync(join(tmpdir(), "tormalin-number-"));
const letter = join(folder, "letter.txt");
writeFileSync(letter, "A short letter.\n");
const { host, port, errors } = await startHost(folder, [], ["--line", "scripted", "--speed", "fast"]);
const browser = await launchBrowser();
const base = `http://127.0.0.1:${port}/`;
let failed = false;

// A page whose fax requests are caught: each one's Faxno, in order.
async function openPage(context, siteInfo) {
  const page = await context.newPage();
  const sent = [];
  await page.route("**/fax?**", (route) => {
    sent.push(/[?&]Faxno=([^&]*)/.exec(route.request().url())[1]);
    route.fulfill({ status: 204 });  // no content: the page stays
  });
  if (siteInfo) await page.route("**/site-info", siteInfo);
  await page.goto(base);
  return { page, sent };
}

// Fills the form, sends it, and gives what the page said or sent.
async function send(p, number) {
  const before = p.sent.length;
  await p.page.fill("#faxno", number);
  await p.page.setInputFiles("#document", letter);
  await p.page.click("#send");
  await p.page.waitForFunction((n) => !document.getElementById("form-error").hidden ||
    document.getElementById("progress-card").hidden === false, before);
  await p.page.waitForTimeout(300);
  const error = await p.page.$eval("#form-error", (e) => (e.hidden ? "" : e.textContent));
  return { error, sent: p.sent.slice(before) };
}

try {
  const info = await (await fetch(base + "site-info")).json();
  const rule = info.faxNumber;
  assert.equal(typeof rule.pattern, "string");
  const context = await browser.newContext();

  // The served rule, as the fax service enforces it.
  const served = await openPage(context);
  await served.page.waitForFunction(() => document.getElementById("faxno-hint").textContent !== "");
  assert.equal(await served.page.textContent("#faxno-hint"), rule.rule);
  assert.equal(await served.page.$eval("#faxno", (e) => e.maxLength), rule.maxLength);
  for (const [number, faxno] of [["+49 (30) 555-0100", "+49305550100"], ["5", "5"], ["0049 30 5550100", "0049305550100"]]) {
    const r = await send(served, number);
    assert.equal(r.error, "", number);
    assert.deepEqual(r.sent, [faxno], number);
    await served.page.goto(base);
    await served.page.waitForFunction(() => document.getElementById("faxno-hint").textContent !== "");
  }
  for (const number of ["555.0100", "555/0100", "---", "555#"]) {
    const r = await send(served, number);
    assert.equal(r.error, "Please check the fax number. " + rule.rule, number);
    assert.deepEqual(r.sent, [], number);
  }

  // Another rule served: the page follows it, not a copy of its own.
  const other = await openPage(context, (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ ...info, faxNumber: { pattern: "^7[.]7$", dropped: "[.]", maxLength: 3,
      rule: "Only 7.7 here." } }),
  }));
  await other.page.waitForFunction(() => document.getElementById("faxno-hint").textContent === "Only 7.7 here.");
  let r = await send(other, "5550100");
  assert.equal(r.error, "Please check the fax number. Only 7.7 here.");
  assert.deepEqual(r.sent, []);
  r = await send(other, "7.7");
  assert.deepEqual(r.sent, ["77"]);

  // No rule when the page loaded: sending asks for it, then sends.
  let asked = 0;
  const late = await openPage(context, (route) => (++asked === 1 ? route.abort() : route.continue()));
  assert.equal(await late.page.textContent("#faxno-hint"), "");
  r = await send(late, "+1 555 0100");
  assert.equal(r.error, "");
  assert.deepEqual(r.sent, ["+15550100"]);
  assert.equal(asked, 2);
  console.log("number rule test passed");
} catch (e) {
  failed = true;
  console.error(e);
  console.error("host output:\n" + errors());
} finally {
  await finish(browser, host, folder);
}
process.exit(failed ? 1 : 0);
