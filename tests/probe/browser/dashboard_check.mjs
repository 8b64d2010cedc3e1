// Drives the dashboard in Debian's headless Chromium: the page shows the state, and the blower
// button's press comes back as the new state. Usage: node dashboard_check.mjs URL SCREENSHOT
import { onPage, postWithoutToken } from "./launch.mjs";

const [url, screenshot] = process.argv.slice(2);

await onPage(url, async (page, messages) => {
  const state = page.locator("#state");
  await state.filter({ hasText: "FSC_POWER_OFF" }).waitFor({ timeout: 10000 });
  console.log("state shown:", await state.textContent());
  await page.locator('button[data-bench="blower"]').click();
  await state.filter({ hasText: "FSC_BLOWER_MODE" }).waitFor({ timeout: 10000 });
  await page.locator("#result").filter({ hasText: "FSC_BLOWER_MODE" }).waitFor({ timeout: 10000 });
  console.log("after the blower button:", await state.textContent(), "/", await page.locator("#result").textContent());
  // Output-test mode: the outputs' switches come alive, and switching one draws its chart.
  await page.locator('button[data-bench="test-mode on"]').click();
  await page.locator("#mode").filter({ hasText: "output-test mode" }).waitFor({ timeout: 10000 });
  const pto = page.locator('tr[data-output="OUT_HYD_PTO"] input');
  await pto.waitFor({ state: "attached" });
  await page.waitForFunction(() => !document.querySelector('tr[data-output="OUT_HYD_PTO"] input').disabled, null, { timeout: 10000 });
  await pto.check();
  await page.locator('#current-chart[data-samples="50"]').waitFor({ state: "attached", timeout: 10000 });
  await page.locator('tr[data-output="OUT_HYD_PTO"] .lamp.on').waitFor({ timeout: 10000 });
  console.log("chart drawn:", await page.locator("#current-title").textContent());
  // A request without the token, from the page itself, must be refused.
  const status = await postWithoutToken(page, "/api/bench", "words=estop");
  if (status !== 403) throw new Error(`a request without the token got ${status}`);
  await page.waitForTimeout(700);
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log("screenshot:", screenshot);
  // The page's own script and style, and its requests, within its content security policy.
  const refused = messages.filter((m) => m.includes("Content Security Policy"));
  if (refused.length > 0) throw new Error(`the page broke its own policy: ${refused.join(" | ")}`);
});
