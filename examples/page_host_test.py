#!/usr/bin/python3
"""page_host_test.py: the page of an embedding C host (examples/page_host.c),
fetched over HTTP.

Starts the built page_host in a directory of its own with the page on a free
loopback port (port 0) and a write allowed, then reads the page, writes
through it, sees the write in the page and in the change feed, and has an
over-long value refused by name. Once it stopped, its port is free for the
next start. A page off the loopback, or beside a transport that requires
keys, is refused unless the host asked for it. Usage: page_host_test.py
PAGE_HOST VARCTL (varctl makes the keys).
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

PATIENCE_SECONDS = 30  # a bound against hanging, never measured


def fetch(url, body=None):
    """(status, text) of a GET, or of a POST of the JSON body."""
    request = urllib.request.Request(url)
    if body is not None:
        request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "X-Varhost-Write": "1"})
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE_SECONDS) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode()


def snapshot(page):
    """name -> value of the snapshot the page is served with."""
    opening = '<script id="snapshot" type="application/json">'
    start = page.index(opening) + len(opening)
    shown = json.loads(page[start:page.index("</script>", start)])
    return {variable["name"]: variable["value"] for variable in shown["vars"]}


def first_event(url):
    """The first server-sent event of the change feed, as JSON."""
    with urllib.request.urlopen(url + "events", timeout=PATIENCE_SECONDS) as stream:
        for line in stream:
            text = line.decode().strip()
            if text.startswith("data:"):
                return json.loads(text[len("data:"):])
    return None


def start(page_host, workdir, address, env=None):
    """A page_host serving the page at address, with writes."""
    endpoint = "ipc://" + os.path.join(workdir, "host.ipc")
    return subprocess.Popen([page_host, endpoint, address, "write"], cwd=workdir, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def stop(host):
    host.stdin.close()
    status = host.wait(timeout=PATIENCE_SECONDS)
    assert status == 0, (status, host.stderr.read())


def page_url(host):
    line = host.stdout.readline().strip()
    assert line.startswith("page on http://127.0.0.1:"), line + host.stderr.read()
    return line.split(" ")[-1]


def refused(page_host, workdir, address, env=None):
    """What a start that must fail says on stderr."""
    host = start(page_host, workdir, address, env)
    out, err = host.communicate(timeout=PATIENCE_SECONDS)
    assert host.returncode == 1 and out == "", (host.returncode, out, err)
    return err


def main(page_host, varctl):
    workdir = tempfile.mkdtemp(prefix="page_host_test.")
    host = start(page_host, workdir, "127.0.0.1:0")
    try:
        url = page_url(host)
        status, page = fetch(url)
        assert status == 200 and snapshot(page) == {"greeting": "hello"}, (status, page[:300])

        status, text = fetch(url + "api/set", {"name": "greeting", "value": "from the page"})
        assert status == 200 and json.loads(text)["code"] == 0, (status, text)
        assert snapshot(fetch(url)[1]) == {"greeting": "from the page"}
        event = first_event(url)
        assert event is not None and "from the page" in json.dumps(event), event

        status, text = fetch(url + "api/set", {"name": "greeting", "value": "x" * 300})
        answer = json.loads(text)
        assert status == 422 and answer["name"] == "VAR_ERR_PARAM", (status, text)
        assert answer["error"] == "value is 300 bytes, over the limit of 255", answer
    finally:
        stop(host)
    # The page stopped with the library: its port serves the next start.
    again = start(page_host, workdir, url[len("http://"):-1])
    try:
        assert page_url(again) == url
        assert snapshot(fetch(url)[1]) == {"greeting": "hello"}  # not persistent
    finally:
        stop(again)

    assert "needs VAR_PAGE_NETWORK" in refused(page_host, workdir, "0.0.0.0:0")
    keys = {}
    for side in ("server", "panel"):
        keys[side] = os.path.join(workdir, side)
        subprocess.run([varctl, "keygen", keys[side]], check=True, capture_output=True)
    accepted = os.path.join(workdir, "clients")
    with open(keys["panel"] + ".pub", encoding="utf-8") as public, \
            open(accepted, "w", encoding="utf-8") as out:
        out.write(public.read().split()[0] + " read\n")
    os.chmod(accepted, 0o600)
    keyed = dict(os.environ, QUILLO_SECRET_KEY_FILE=keys["server"] + ".key",
                 QUILLO_CLIENT_KEYS_FILE=accepted)
    assert "serve it anyway with VAR_PAGE_WITH_KEYS" in refused(page_host, workdir, "127.0.0.1:0",
                                                                keyed)
    print("page_host_test: ok")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
