// The dashboard against the emulated board: the page shows the state, the blower button changes
// it, and the board's PTO switch turned off powers the machine off.
// Usage: node board_check.mjs URL SCREENSHOT
import { onPage, postWithoutToken } from "./launch.mjs";

const [url, screenshot] = process.argv.slice(2);
// The emulated board runs near real time at best: its refreshes come slower than the fake's.
const timeout = 60000;

await onPage(url, async (page) => {
  const state = page.locator("#state");
  await state.filter({ hasText: "FSC_ESTOP" }).waitFor({ timeout });
  console.log("state shown:", await state.textContent());
  const ptoSwitch = page.locator('tr[data-board="IN_PTO_FAULT_B6"] input');
  await page.waitForFunction(() => document.querySelector('tr[data-board="IN_PTO_FAULT_B6"] input')?.checked,
    null, { timeout });
  await page.locator('button[data-bench="blower"]').click();
  await state.filter({ hasText: "FSC_BLOWER_MODE" }).waitFor({ timeout });
  await page.locator("#result").filter({ hasText: "FSC_BLOWER_MODE" }).waitFor({ timeout });
  console.log("after the blower button:", await state.textContent(), "/", await page.locator("#result").textContent());
  await page.locator('tr[data-output="OUT_BLOWER_B2"] .lamp.on').waitFor({ timeout });
  await page.waitForTimeout(1000);
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log("screenshot:", screenshot);

  await ptoSwitch.uncheck();
  await page.locator("#result").filter({ hasText: "board: IN_PTO_FAULT_B6 low" }).waitFor({ timeout });
  await state.filter({ hasText: "FSC_POWER_OFF" }).waitFor({ timeout });
  console.log("after the PTO switch:", await state.textContent());
  const status = await postWithoutToken(page, "/api/board", "input=IN_PTO_FAULT_B6&level=high");
  if (status !== 403) throw new Error(`a board request without the token got ${status}`);
});
