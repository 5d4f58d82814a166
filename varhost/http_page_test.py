#!/usr/bin/python3
"""http_page_test.py: varhost's live page in a real headless Chromium.

Starts the built varhost with --http on a free loopback port and drives it
with the built varctl, while Chromium (through chromedriver) watches the
page. Usage: http_page_test.py CASE VARHOST VARCTL, CASE one of the names in
CASES. Chromium and chromedriver are found on PATH, or through the settings
CHROMIUM and CHROMEDRIVER. Waits are bounded generously and never measured.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# The longest wait for the page to catch up: a bound against hanging, not a
# speed (on a loaded machine a change shows well within it).
PATIENCE_SECONDS = 30
VARCTL_TIMEOUT_MS = "20000"
EXIT_STOPPED = 0
EXIT_USAGE = 2

HOSTILE_DESC = '<b id="injected">x</b>'
HOSTILE_VALUE = '<img id="injected" src=x onerror="document.title=1">'


class Host:
    """One varhost in a directory of its own, with its page."""

    def __init__(self, varhost, varctl, *http_options):
        self.dir = tempfile.mkdtemp(prefix="http_page_test.")
        self.endpoint = "ipc://" + os.path.join(self.dir, "varhost.ipc")
        self.varctl_path = varctl
        self.process = subprocess.Popen(
            [varhost, "--endpoint", self.endpoint, "--workdir", self.dir, *http_options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        serving = self.process.stdout.readline()
        assert serving.startswith("varhost: serving on"), serving + self.process.stderr.read()
        page = self.process.stdout.readline().strip()
        assert page.startswith("varhost: page on http://"), page + self.process.stderr.read()
        self.url = page.split(" ")[-1]

    def varctl(self, *args):
        done = subprocess.run(
            [self.varctl_path, "--endpoint", self.endpoint, "--timeout", VARCTL_TIMEOUT_MS, *args],
            capture_output=True, text=True, check=False)
        assert done.returncode == 0, f"varctl {args}: {done.stderr}"
        return done.stdout.strip()

    def stop(self):
        """Stops varhost; answers what it wrote on stderr."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=PATIENCE_SECONDS)
        assert self.process.returncode == EXIT_STOPPED, err
        shutil.rmtree(self.dir)
        return err


def find_tool(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    assert path, f"{name} not found on PATH nor in {setting}; scripts/setup installs it"
    return path


def open_browser(profile):
    options = Options()
    options.binary_location = find_tool("CHROMIUM", "chromium")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(find_tool("CHROMEDRIVER", "chromedriver")), options=options)


def value_cell(browser, var_id):
    return browser.find_element(By.CSS_SELECTOR, f'tr[data-id="{var_id}"] td.value')


def wait_for_value(browser, var_id, text):
    WebDriverWait(browser, PATIENCE_SECONDS).until(
        lambda b: b.find_elements(By.CSS_SELECTOR, f'tr[data-id="{var_id}"] td.value')
        and value_cell(b, var_id).text == text,
        f"variable {var_id} never showed {text!r}")


def shown_names(browser):
    return [td.text for td in browser.find_elements(By.CSS_SELECTOR, "#rows td.name")]


def status_of(request):
    try:
        with urllib.request.urlopen(request) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def post_set(url, body, content_type="application/json", origin=None):
    """Posts to the write route; answers the HTTP status."""
    request = urllib.request.Request(url + "api/set", data=body.encode(), method="POST",
                                     headers={"Content-Type": content_type})
    if origin:
        request.add_header("Origin", origin)
    return status_of(request)


def with_browser(host, check):
    profile = tempfile.mkdtemp(prefix="http_page_test.chromium.")
    browser = open_browser(profile)
    try:
        browser.get(host.url)
        check(browser)
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)


def case_live(varhost, varctl):
    """The table follows varctl's writes, shows hostile texts as text, searches and sorts."""
    host = Host(varhost, varctl, "--http", "127.0.0.1:0")
    speed = host.varctl("create", "speed", "--desc", HOSTILE_DESC, "--init", "7")
    note = host.varctl("create", "note", "--init", HOSTILE_VALUE)
    host.varctl("create", "alpha", "--init", "1")

    def check(browser):
        wait_for_value(browser, speed, "7")
        assert browser.find_element(By.CSS_SELECTOR, f'tr[data-id="{speed}"] td.desc').text == HOSTILE_DESC
        assert value_cell(browser, note).text == HOSTILE_VALUE
        assert not browser.find_elements(By.ID, "injected")
        assert not browser.find_element(By.ID, "write").is_displayed()

        host.varctl("set", "speed", "42")
        wait_for_value(browser, speed, "42")
        later = host.varctl("create", "later", "--init", "5")
        wait_for_value(browser, later, "5")

        assert shown_names(browser) == ["alpha", "later", "note", "speed"]
        browser.find_element(By.CSS_SELECTOR, 'button.sort[data-key="id"]').click()
        browser.find_element(By.CSS_SELECTOR, 'button.sort[data-key="id"]').click()
        assert shown_names(browser) == ["later", "alpha", "note", "speed"]
        browser.find_element(By.ID, "search").send_keys("SPE")
        assert shown_names(browser) == ["speed"]

    with_browser(host, check)
    # Without --http-write there is nothing to write through.
    assert post_set(host.url, json.dumps({"name": "speed", "value": "1"})) == 404
    # A foreign name pointed at this address gets nothing, not even the page.
    assert status_of(urllib.request.Request(host.url + "events", headers={"Host": "rebound.example"})) == 421
    assert host.varctl("get", "speed") == "42"
    host.stop()


def case_write(varhost, varctl):
    """With --http-write the page sets a value that varctl then reads."""
    host = Host(varhost, varctl, "--http", "127.0.0.1:0", "--http-write")
    speed = host.varctl("create", "speed", "--init", "7")

    def check(browser):
        wait_for_value(browser, speed, "7")
        browser.find_element(By.ID, "write-name").send_keys("speed")
        browser.find_element(By.ID, "write-value").send_keys("99")
        browser.find_element(By.ID, "write-button").click()
        WebDriverWait(browser, PATIENCE_SECONDS).until(
            lambda b: b.find_element(By.ID, "write-result").text == "set")
        assert host.varctl("get", "speed") == "99"
        wait_for_value(browser, speed, "99")

    with_browser(host, check)
    # Another site can neither post a form nor script a cross-origin write.
    body = json.dumps({"name": "speed", "value": "1"})
    assert post_set(host.url, body, content_type="text/plain") == 415
    assert post_set(host.url, body, origin="http://elsewhere.example") == 403
    assert post_set(host.url, "not json") == 400
    assert post_set(host.url, json.dumps({"name": "speed", "value": "1\u00002"})) == 400
    assert post_set(host.url, json.dumps({"name": "nothing", "value": "1"})) == 422
    assert host.varctl("get", "speed") == "99"
    host.stop()


def case_refusal(varhost, varctl):
    """A non-loopback address needs --http-insecure, and is warned about."""
    with tempfile.TemporaryDirectory(prefix="http_page_test.") as workdir:
        endpoint = "ipc://" + os.path.join(workdir, "varhost.ipc")
        for wrong in [["--http", "0.0.0.0:0"], ["--http", "127.0.0.1"], ["--http", "127.0.0.1:70000"],
                      ["--http-write"]]:
            done = subprocess.run([varhost, "--endpoint", endpoint, "--workdir", workdir, *wrong],
                                  capture_output=True, text=True, check=False)
            assert done.returncode == EXIT_USAGE, f"{wrong}: {done.returncode} {done.stderr}"
            assert "--http" in done.stderr, done.stderr
    host = Host(varhost, varctl, "--http", "0.0.0.0:0", "--http-insecure")
    assert "open to the network" in host.stop()


CASES = {"live": case_live, "write": case_write, "refusal": case_refusal}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print(f"http_page_test {sys.argv[1]}: passed")
