// Debian's Chromium, headless, driven by playwright-core: runs `steps` on a page at `url`.
import { chromium } from "playwright-core";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH (scripts/setup.sh installs Debian's)");
}

// Exits 0 when the steps all pass, 1 when one throws. `steps` gets the page and the console
// messages of all its frames so far.
export async function onPage(url, steps) {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const profile = mkdtempSync(join(tmpdir(), "probe-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findOnPath(["chromium", "chromium-browser"]),
    headless: true,
    args,
    viewport: { width: 1280, height: 1000 },
  });
  let failed = false;
  try {
    const page = context.pages()[0] || await context.newPage();
    const messages = [];
    page.on("console", (m) => {
      messages.push(m.text());
      console.log("page:", m.text());
    });
    await page.goto(url);
    await steps(page, messages);
  } catch (e) {
    failed = true;
    console.error(e);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

// A request from the page itself, without the session's token: must be refused.
export async function postWithoutToken(page, path, body) {
  return page.evaluate(async ([path, body]) => (await fetch(path, {
    method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body })).status, [path, body]);
}
