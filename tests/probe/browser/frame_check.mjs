// A page of another loopback origin frames the dashboard, as a page that would have the engineer
// click its buttons through the frame does: the browser must refuse to show it.
// Usage: node frame_check.mjs DASHBOARD_URL
import { createServer } from "node:http";
import { onPage } from "./launch.mjs";

const [dashboard] = process.argv.slice(2);
const server = createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  response.end(`<!doctype html><title>elsewhere</title>
<iframe src="${dashboard}" width="1200" height="900"></iframe>`);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

await onPage(url, async (page, messages) => {
  const frame = page.frames().find((f) => f !== page.mainFrame());
  if (!frame) throw new Error("the page has no frame");
  // Time enough for a dashboard let in to ask for its layout and enable its buttons.
  await page.waitForTimeout(2000);
  const estop = frame.locator('button[data-bench="estop"]:enabled');
  if (await estop.count().catch(() => 0) > 0) {
    await estop.click();
    throw new Error("the dashboard was shown in a foreign page's frame, and its estop button clicked");
  }
  const refusal = messages.find((m) => m.includes("frame-ancestors"));
  if (!refusal) throw new Error(`no refusal from the browser: ${messages.join(" | ")}`);
  console.log("refused:", refusal);
});
