// A page from another loopback origin posts scenario lines to fluidiser-sim's control
// connection, as any page the engineer has open could (a no-cors fetch needs no permission):
// waits until the page's request has ended, however it ended. Usage: node control_check.mjs URL
import { onPage } from "./launch.mjs";

const [url] = process.argv.slice(2);

await onPage(url, async (page) => {
  await page.waitForFunction(() => document.title.startsWith("done"), null, { timeout: 30000 });
  console.log("page:", await page.title());
});
