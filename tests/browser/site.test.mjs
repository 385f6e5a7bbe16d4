// The site in a real browser: Debian's Chromium, headless, driven by
// playwright-core. Starts the real host and fax service, uploads a PDF,
// follows the progress bar through the upload and the pages, lands on the
// result page, and finds the received page in the inbox. A screenshot of
// each page is kept in artifacts/.
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { root, startHost, launchBrowser, finish } from "./browser_support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, "artifacts");
mkdirSync(artifacts, { recursive: true });



// The two-page fixture, padded with PDF comments past 48 KiB so that the
// upload shows progress before the extension has the whole body.
function paddedPdf(folder) {
  const pdf = readFileSync(join(root, "tests", "fixtures", "documents", "two-pages.pdf"));
  const padding = Buffer.from(("%" + "x".repeat(78) + "\n").repeat(4000));
  const path = join(folder, "letter.pdf");
  writeFileSync(path, Buffer.concat([pdf, Buffer.from("\n"), padding]));
  return path;
}

const folder = mkdtempSync(join(tmpdir(), "tormalin-browser-"));
// A moderate line speed, so that the pages can be seen one after the other.
const { host, port, errors } = await startHost(folder, ["--upload-min-rate", "64"], ["--speed", "2"]);
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });  // a phone
  // The pages run under the host's Content-Security-Policy: anything it
  // blocks (an inline script or style, say) is reported here.
  await context.addInitScript(() => document.addEventListener("securitypolicyviolation",
    (e) => console.log(`policy-violation ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}`)));
  const page = await context.newPage();
  const progress = [];
  const violations = [];
  page.on("console", (m) => {
    if (m.text().startsWith("progress ")) progress.push(JSON.parse(m.text().slice(9)));
    if (m.text().startsWith("policy-violation ")) violations.push(m.text());
  });
  const base = `http://127.0.0.1:${port}/`;
  await page.goto(base);
  await page.fill("#faxno", "+49 30 555-0100");
  await page.setInputFiles("#document", paddedPdf(folder));
  await page.screenshot({ path: join(artifacts, "1-upload.png"), fullPage: true });
  // A slow uplink, so that the upload takes a few seconds.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions",
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 100 * 1024 });
  // The bar is followed through the page's console log: the page keeps
  // painting while the form's navigation is pending, but a screenshot waits
  // for that navigation, which ends only with the fax.
  await page.click("#send");
  await page.waitForURL(/ready\.asp\?/, { timeout: 300000 });
  await page.waitForLoadState("load");
  await page.screenshot({ path: join(artifacts, "2-ready.png"), fullPage: true });

  const uploads = progress.filter((p) => p.phase === "Uploading" && p.value > 0 && p.value < 40);
  assert.ok(uploads.length > 0, "the bar moved during the upload: " + JSON.stringify(progress));
  const pages = progress.filter((p) => /page \d+ of 2/i.test(p.message)).map((p) => p.value);
  assert.ok(pages.length > 0, "the bar showed the pages: " + JSON.stringify(progress));
  for (let i = 1; i < pages.length; i++) assert.ok(pages[i] >= pages[i - 1], "the bar only moves on");

  assert.equal(await page.textContent("#outcome"), "Your fax has been sent.");
  assert.equal(await page.textContent("#faxno"), "+4930555" + "0100");
  assert.equal(await page.textContent("#title"), "letter.pdf");

  await page.click("text=See received faxes");
  await page.waitForURL(/\/inbox$/);
  // The pictures are made after the call: the page shows them once they are all in place.
  await page.waitForSelector(".fax:not(.preparing) img", { timeout: 60000 });
  await page.waitForFunction(() => [...document.querySelectorAll(".fax img")].every((i) => i.complete && i.naturalWidth > 0));
  const images = await page.$$eval(".fax img", (all) => all.map((i) => i.naturalWidth));
  assert.equal(images.length, 2, "both pages arrived");
  assert.ok(images.every((w) => w >= 1728 / 2), "page images have the fax's width: " + images);
  assert.match(await page.textContent(".fax h2"), /^To \+4930/);
  await page.screenshot({ path: join(artifacts, "3-inbox.png"), fullPage: true });
  assert.deepEqual(violations, [], "the pages keep to the security policy");
  console.log("browser test passed; screenshots in " + artifacts);
} catch (e) {
  failed = true;
  console.error(e);
  console.error("host output:\n" + errors());
} finally {
  await finish(browser, host, folder);
}
process.exit(failed ? 1 : 0);
