#!/usr/bin/python3
"""page_latency.py: how soon varhost's live page shows a varctl write.

Not a test: it measures. Starts the built varhost with --http, opens the page
in headless Chromium, and for each round writes a new value with varctl and
notes when the page's table shows it (a MutationObserver stamps the moment
in the page, on the same clock). The baseline is the varctl call alone,
measured in the same rounds. Usage:
  bench/page_latency.py VARHOST VARCTL [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "varhost"))
import http_page_test as page  # noqa: E402

OBSERVE = """
const [id, text] = arguments;
window.shownAt = null;
const cell = document.querySelector(`tr[data-id="${id}"] td.value`);
new MutationObserver((_, observer) => {
  if (cell.textContent === text) { window.shownAt = Date.now(); observer.disconnect(); }
}).observe(cell, {childList: true, characterData: true, subtree: true});
"""


def main(varhost, varctl, rounds):
    host = page.Host(varhost, varctl, "--http", "127.0.0.1:0")
    speed = host.varctl("create", "speed", "--init", "0")
    shown, calls = [], []
    profile = tempfile.mkdtemp(prefix="page_latency.")
    browser = page.open_browser(profile)
    try:
        browser.get(host.url)
        page.wait_for_value(browser, speed, "0")
        for n in range(1, rounds + 1):
            browser.execute_script(OBSERVE, speed, str(n))
            start = time.time()
            host.varctl("set", "speed", str(n))
            calls.append(time.time() - start)
            page.wait_for_value(browser, speed, str(n))
            shown.append(browser.execute_script("return window.shownAt") / 1000.0 - start)
    finally:
        browser.quit()
        host.stop()
    ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms, max {max(xs) * 1000:.1f} ms"
    print(f"cores {len(os.sched_getaffinity(0))}, rounds {rounds}")
    print(f"varctl set alone:     {ms(calls)}")
    print(f"set until page shows: {ms(shown)}")
    print(f"ratio of medians: {statistics.median(shown) / statistics.median(calls):.2f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 20)
