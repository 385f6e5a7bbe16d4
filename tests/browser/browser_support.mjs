// What the browser tests share: Debian's Chromium, headless; the real host
// (with its fax service) on a port of the kernel's choice; and the end of
// a test, which stops both and removes its folder.
import { spawn, execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, "..", "..");
export const bin = process.env.TORMALIN_BIN_DIR || join(root, "build", "bin");

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error("no chromium on PATH (scripts/install-deps.sh installs Debian's)");
}

// Starts tormalin-host with its data in `folder`, the host's own options
// `hostArgs` and the fax service's `faxdArgs`; resolves once it serves,
// with the process, its port and what it wrote to standard error so far.
export function startHost(folder, hostArgs, faxdArgs) {
  const host = spawn(join(bin, "tormalin-host"),
    ["--listen", "127.0.0.1:0", "--data", join(folder, "data"), ...hostArgs, "--", ...faxdArgs],
    { stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  host.stderr.on("data", (d) => { errors += d; });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("host did not start: " + errors)), 60000);
    host.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) { clearTimeout(timer); resolve({ host, port: Number(m[1]), errors: () => errors }); }
    });
    host.on("exit", (code) => reject(new Error(`host ended (${code}): ${errors}`)));
  });
}

// Chromium headless, without the traffic of its own (updates, sync) that
// would leave the test's addresses.
export function launchBrowser() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// Closes the browser, stops the host and waits for it, removes the folder.
export async function finish(browser, host, folder) {
  await browser.close();
  host.kill("SIGTERM");
  await new Promise((resolve) => host.on("exit", resolve));
  rmSync(folder, { recursive: true, force: true });
}
