// A page of another loopback origin posts scenario lines to fluidiser-sim's control connection,
// as any page the engineer has open could (a no-cors fetch needs no permission): waits until
// the page's request has ended, however it ended. What the board took is the caller's to check.
// Usage: node control_check.mjs CONTROL_PORT
import { createServer } from "node:http";
import { onPage } from "./launch.mjs";

const [control] = process.argv.slice(2);
const server = createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  response.end(`<!doctype html><title>sending</title><script>
const abort = new AbortController();
setTimeout(() => abort.abort(), 5000);
fetch("http://127.0.0.1:${control}/", { method: "POST", mode: "no-cors", signal: abort.signal,
  body: "probe test_estop_mode 1\\ninput estop_a6 low\\n" })
  .then(() => "answered", (e) => e.name)
  .then((how) => { document.title = "done: " + how; });
</script>`);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

await onPage(`http://127.0.0.1:${server.address().port}/`, async (page) => {
  await page.waitForFunction(() => document.title.startsWith("done"), null, { timeout: 30000 });
  console.log("page:", await page.title());
});
