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


def chromium_flags(profile):
    """Headless, quiet, in a fresh profile; without the sandbox only as root, which it refuses."""
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile]
    return flags + (["--no-sandbox"] if os.geteuid() == 0 else [])


def open_browser(profile):
    options = Options()
    options.binary_location = find_tool("CHROMIUM", "chromium")
    for flag in chromium_flags(profile):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(find_tool("CHROMEDRIVER", "chromedriver")), options=options)


def chromium_once(url, *action):
    """Runs chromium on url once, as a user would from a shell; answers its stdout."""
    with tempfile.TemporaryDirectory(prefix="http_page_test.chromium.") as profile:
        done = subprocess.run([find_tool("CHROMIUM", "chromium"), *chromium_flags(profile), *action, url],
                              capture_output=True, text=True, timeout=PATIENCE_SECONDS, check=False)
        assert done.returncode == 0, done.stderr
        return done.stdout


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


WRITE_HEADER = "X-Varhost-Write"


def post_set(url, body, content_type="application/json", headers=None):
    """Posts to the write route, by default as a program (with the write header);
    answers the HTTP status and the reply's JSON (None when it has none)."""
    request = urllib.request.Request(url + "api/set", data=body.encode(), method="POST",
                                     headers={"Content-Type": content_type,
                                              **({WRITE_HEADER: "1"} if headers is None else headers)})
    try:
        with urllib.request.urlopen(request) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        text = error.read()
        return error.code, json.loads(text) if text.startswith(b"{") else None


def set_body(name, value):
    return json.dumps({"name": name, "value": value})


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
    alpha = host.varctl("create", "alpha", "--init", "1")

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
        # An update's flags show, not only its name and description.
        host.varctl("update", alpha, "alpha", "--desc", "kept", "--init", "1", "--persist")
        WebDriverWait(browser, PATIENCE_SECONDS).until(
            lambda b: b.find_element(By.CSS_SELECTOR, f'tr[data-id="{alpha}"] td.flags').get_attribute(
                "textContent") == "persist", "the update's persist flag never showed")
        browser.find_element(By.ID, "search").send_keys("SPE")
        assert shown_names(browser) == ["speed"]

    with_browser(host, check)
    # Without --http-write there is nothing to write through.
    assert post_set(host.url, set_body("speed", "1"))[0] == 404
    # A foreign name pointed at this address gets nothing, not even the page.
    assert status_of(urllib.request.Request(host.url + "events", headers={"Host": "rebound.example"})) == 421
    assert host.varctl("get", "speed") == "42"
    host.stop()


def case_first_look(varhost, varctl):
    """What chromium shows once the page loads is the table, not a page still connecting."""
    host = Host(varhost, varctl, "--http", "127.0.0.1:0")
    speed = host.varctl("create", "speed", "--desc", "</script><!--", "--init", "7")
    dom = chromium_once(host.url, "--dump-dom")
    assert f'<tr data-id="{speed}"><td class="id">{speed}</td><td class="name">speed</td>' in dom, dom
    assert "&lt;/script&gt;&lt;!--" in dom, dom
    assert '<span id="status">connecting</span>' not in dom, dom
    with tempfile.TemporaryDirectory(prefix="http_page_test.shot.") as shots:
        shot = os.path.join(shots, "page.png")
        chromium_once(host.url, "--screenshot=" + shot, "--window-size=800,400")
        with open(shot, "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n", "no screenshot"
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

        # A refusal shows the code's name and what it means.
        browser.find_element(By.ID, "write-name").clear()
        browser.find_element(By.ID, "write-name").send_keys("nothing")
        browser.find_element(By.ID, "write-button").click()
        WebDriverWait(browser, PATIENCE_SECONDS).until(
            lambda b: b.find_element(By.ID, "write-result").text
            == "refused: VAR_ERR_NOT_FOUND: no variable has this name or id")

    with_browser(host, check)
    # Another site can neither post a form nor script a cross-origin write, and
    # a write that names no origin needs the header no cross-site form can send.
    cases = [  # (body, content type, headers, status, code name)
        (set_body("speed", "1"), "text/plain", None, 415, None),
        (set_body("speed", "1"), "application/json", {"Origin": "http://elsewhere.example"}, 403, None),
        (set_body("speed", "1"), "application/json", {}, 403, None),
        ("not json", "application/json", None, 400, None),
        (set_body("speed", "1\u00002"), "application/json", None, 400, None),
        (set_body("nothing", "1"), "application/json", None, 422, "VAR_ERR_NOT_FOUND"),
        (set_body("speed", "x" * 300), "application/json", None, 422, "VAR_ERR_PARAM"),
        (set_body("s" * 32, "1"), "application/json", None, 422, "VAR_ERR_PARAM"),
    ]
    for body, content_type, headers, status, name in cases:
        got, reply = post_set(host.url, body, content_type, headers)
        assert got == status, f"{body[:40]} {headers}: {got} {reply}"
        assert name is None or reply["name"] == name, reply
    _, reply = post_set(host.url, set_body("speed", "x" * 300))
    assert reply == {"code": -1000, "name": "VAR_ERR_PARAM",
                     "error": "value is 300 bytes, over the limit of 255"}, reply
    assert post_set(host.url, set_body("s" * 32, "1"))[1]["error"] == "name is 32 bytes, over the limit of 31"
    assert host.varctl("get", "speed") == "99"
    assert post_set(host.url, set_body("speed", "x" * 255)) == (200, {"code": 0, "name": "VAR_OK"})
    assert host.varctl("get", "speed") == "x" * 255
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


CASES = {"live": case_live, "first_look": case_first_look, "write": case_write,
         "refusal": case_refusal}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print(f"http_page_test {sys.argv[1]}: passed")
