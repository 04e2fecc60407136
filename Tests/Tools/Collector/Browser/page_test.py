#!/usr/bin/python3
"""Loads the collector's page in headless Chromium, as a person would see it, and checks it.

  page_test.py served COLLECTOR OUTDIR   a running vq-collector that received recorded uploads
  page_test.py report COLLECTOR OUTDIR   the file of `vq-collector report --html` from the same uploads
  page_test.py demo COLLECTOR OUTDIR     a vq-collector serving what a run of vq-demo (beside it) sent

Checks: the session is listed with its event count; the flows are bars whose widths follow their
times; the summary's attributes are shown; sender texts that look like markup are shown as text
and made no element or script; the console has no errors. The served page must also pick up
events that arrive while it is open. Saves a screenshot into OUTDIR and prints its path.
Exit 0 when every check passed, 1 on a failed check, 77 when no browser can be started here.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
SESSION = "{5F0E3C1A-77B2-4E0B-9C55-2D7A61B4E0AF}"
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_VALUE = "</script><script>window.__injected = 1</script><b>bold</b>"
QUERY = urllib.parse.urlencode({"SessionID": SESSION, "AppID": "vq-demo", "AppVersion": "1.2.0", "UserID": "player-7",
                                "AppEnvironment": "dev", "UploadType": "test"})
COLLECTOR_PATH = "/datavane/api/v1/public/data"


def skip(reason):
    print("SKIPPED: " + reason + " (install Debian's chromium, chromium-driver and python3-selenium: ./dev.sh does)")
    sys.exit(SKIP)


def age(seconds):
    milliseconds = int(round(seconds * 1000))
    return "+%02d:%02d:%02d.%03d" % (milliseconds // 3600000, milliseconds // 60000 % 60, milliseconds // 1000 % 60, milliseconds % 1000)


def flow_event(guid, name, start, seconds, success=True):
    return {"EventName": "Flow", "DateOffset": age(1), "SchemaVersion": 1, "FlowGUID": guid, "FlowName": name, "ThreadId": 1,
            "StartUTC": start, "Success": success, "WallTimeInSec": seconds, "TotalTimeInSec": seconds}


def sub_flow_event(flow_guid, flow_name, guid, name, start, seconds, success=True):
    return {"EventName": "SubFlow", "DateOffset": age(1), "SchemaVersion": 1, "SubFlowGUID": guid, "SubFlowName": name,
            "FlowGUID": flow_guid, "FlowName": flow_name, "ThreadId": 1, "StartUTC": start, "TimeInSec": seconds, "Success": success}


# Flows as a game run draws them: two loading steps that overlap, and a match made of three parts.
START = time.time() - 20.0
FLOWS = {
    "Boot": (START, 2.5),
    "CompileShaders": (START + 0.2, 1.6),
    "LoadAssets": (START + 0.9, 1.4),
    "Match": (START + 3.0, 12.0),
    "Warmup": (START + 3.0, 2.0),
    "Round1": (START + 5.0, 5.0),
    "Round2": (START + 10.0, 5.0),
}
SUMMARY = [("ShutdownType", "Normal"), ("Score", 42), ("DelayedSend", False), ("Note", HOSTILE_VALUE)]


def uploads():
    """The recorded uploads: (Idempotency-Key, payload) in the order they are sent."""
    boot = [sub_flow_event("B1", "Boot", "B1a", "CompileShaders", *FLOWS["CompileShaders"]),
            sub_flow_event("B1", "Boot", "B1b", "LoadAssets", *FLOWS["LoadAssets"]),
            flow_event("B1", "Boot", *FLOWS["Boot"]),
            {"EventName": "LevelStart", "DateOffset": age(4), "Level": "Harbour"}]
    match = [sub_flow_event("M1", "Match", "M1" + name, name, *FLOWS[name], success=(name != "Round2")) for name in ("Warmup", "Round1", "Round2")]
    match += [flow_event("M1", "Match", *FLOWS["Match"]),
              {"EventName": HOSTILE_NAME, "DateOffset": age(2), "Comment": HOSTILE_VALUE}]
    summary = [dict([("EventName", "SessionSummary"), ("DateOffset", age(0))] + SUMMARY)]
    return [("{0B1F0000-0000-4000-8000-000000000001}", boot), ("{0B1F0000-0000-4000-8000-000000000002}", match),
            ("{0B1F0000-0000-4000-8000-000000000002}", match), ("{0B1F0000-0000-4000-8000-000000000003}", summary)]


def post(port, key, events):
    request = urllib.request.Request("http://127.0.0.1:%d%s?%s" % (port, COLLECTOR_PATH, QUERY), data=json.dumps({"Events": events}).encode(),
                                     headers={"Content-Type": "application/json", "Idempotency-Key": key}, method="POST")
    with urllib.request.urlopen(request, timeout=30) as answer:
        assert answer.status == 200, answer.status


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, condition, text):
        print(("ok:     " if condition else "FAILED: ") + text)
        if not condition:
            self.failed.append(text)


def start_browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        skip("selenium cannot be imported: %s" % error)
    browser = shutil.which("chromium") or "/usr/bin/chromium"
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.exists(browser) or not os.path.exists(driver_path):
        skip("no chromium or chromedriver on this machine")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,1500",
                     "--no-first-run", "--disable-extensions", "--allow-file-access-from-files"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as error:  # the browser itself did not start: nothing of the page was tested
        skip("headless chromium did not start: %s" % str(error).splitlines()[0])


def wait_for(driver, script, timeout=15.0):
    """Polls a script until it returns a true value; returns that value, or None at the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    return None


SESSION_ROW = """
for (const row of document.querySelectorAll('#sessions tbody tr'))
  if (row.dataset.sessionId === arguments[0]) return Array.from(row.cells, (cell) => cell.textContent);
return null;"""


def check_page(driver, checks, expected_events, scripts_allowed):
    row = wait_for(driver, "return (function(){" + SESSION_ROW.replace("arguments[0]", json.dumps(SESSION)) + "})();")
    checks.expect(row is not None, "the session is listed")
    if row is None:
        return
    checks.expect(row[1] == "vq-demo" and row[2] == "1.2.0" and row[4] == "dev", "its application, version and environment: %s" % row[1:5])
    checks.expect(row[5] == str(expected_events), "its event count is %d (shown: %s)" % (expected_events, row[5]))
    checks.expect(row[7] == "1", "one resend was dropped (shown: %s)" % row[7])

    bars = wait_for(driver, """
const bars = Array.from(document.querySelectorAll('#flows .bar'), (bar) => {
  const box = bar.getBoundingClientRect();
  const label = bar.closest('.flow-row').querySelector('.flow-name').textContent;
  return {name: label, seconds: Number(bar.dataset.seconds), left: box.left, width: box.width};
});
return bars.length >= 7 ? bars : null;""")
    checks.expect(bars is not None and len(bars) == 7, "seven flow and sub-flow bars are drawn")
    if bars:
        by_name = {bar["name"]: bar for bar in bars}
        pixels_per_second = by_name["Match"]["width"] / 12.0
        for name, (start, seconds) in FLOWS.items():
            bar = by_name.get(name)
            ok = bar is not None and abs(bar["width"] - seconds * pixels_per_second) <= 1.5
            checks.expect(ok, "the bar of %s is %.1f px wide for %.1f s (%s)" % (name, seconds * pixels_per_second, seconds, bar and "%.1f px" % bar["width"]))
            offset = (start - FLOWS["Boot"][0]) * pixels_per_second
            ok = bar is not None and abs(bar["left"] - by_name["Boot"]["left"] - offset) <= 1.5
            checks.expect(ok, "the bar of %s starts %.1f px after Boot's" % (name, offset))
        overlap = by_name["LoadAssets"]["left"] < by_name["CompileShaders"]["left"] + by_name["CompileShaders"]["width"]
        checks.expect(overlap, "CompileShaders and LoadAssets overlap on the axis")
    failed = driver.execute_script("return Array.from(document.querySelectorAll('#flows .flow-success.failed'), (node) => node.closest('.flow-row').querySelector('.flow-name').textContent);")
    checks.expect(failed == ["Round2"], "only Round2 is shown as failed: %s" % failed)

    summary = driver.execute_script("return Array.from(document.querySelectorAll('#summary tbody tr'), (row) => [row.cells[0].textContent, row.cells[1].textContent]);")
    expected_summary = [[name, value if isinstance(value, str) else json.dumps(value)] for name, value in SUMMARY]
    checks.expect(summary == expected_summary, "the summary's attributes: %s" % summary)

    names = driver.execute_script("return Array.from(document.querySelectorAll('#events .event-name'), (cell) => cell.textContent);")
    checks.expect(HOSTILE_NAME in names, "the event named %s is listed as text" % HOSTILE_NAME)
    values = driver.execute_script("return Array.from(document.querySelectorAll('#events .attribute-value'), (cell) => cell.textContent);")
    checks.expect(HOSTILE_VALUE in values, "the value holding </script> is shown as text")
    made = driver.execute_script("""return {
  images: document.querySelectorAll('img').length,
  bold: document.querySelectorAll('main b').length,
  scripts: Array.from(document.scripts, (script) => script.id || script.src || 'inline'),
  injected: window.__injected === undefined ? null : window.__injected};""")
    checks.expect(made["images"] == 0 and made["bold"] == 0, "no element came from the data: %s" % made)
    checks.expect(made["injected"] is None, "no script came from the data")
    checks.expect(len(made["scripts"]) == scripts_allowed, "only the page's own scripts are in the document: %s" % made["scripts"])

    filtered = driver.execute_script("""
const filter = document.getElementById('event-filter');
filter.value = 'SubFlow';
filter.dispatchEvent(new Event('change'));
return Array.from(document.querySelectorAll('#events .event-name'), (cell) => cell.textContent);""")
    checks.expect(filtered == ["SubFlow"] * 5, "the filter by name leaves the five sub-flows: %s" % filtered)
    driver.execute_script("const f = document.getElementById('event-filter'); f.value = ''; f.dispatchEvent(new Event('change'));")


def check_console(driver, checks):
    errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    checks.expect(not errors, "no errors in the browser's console: %s" % errors)


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8"))


def check_demo_page(driver, checks, port):
    """The page of a collector that a demo run sent to, against what its endpoints say."""
    sessions = [s for s in get_json(port, "/api/sessions")["sessions"] if s["events"] > 0]
    checks.expect(len(sessions) >= 1, "the demo's sessions are in the collector: %d" % len(sessions))
    if not sessions:
        return
    main = max(sessions, key=lambda s: s["events"])
    detail = get_json(port, "/api/sessions/" + urllib.parse.quote(main["session_id"], safe=""))
    row = wait_for(driver, "return (function(){" + SESSION_ROW.replace("arguments[0]", json.dumps(main["session_id"])) + "})();")
    checks.expect(row is not None and row[5] == str(main["events"]), "the demo's session is listed with its %d events (shown: %s)" % (main["events"], row and row[5]))
    driver.execute_script("""
for (const row of document.querySelectorAll('#sessions tbody tr'))
  if (row.dataset.sessionId === arguments[0]) { (row.querySelector('a') || row).click(); }""", main["session_id"])
    flows = []
    for flow in detail["flows"]:
        flows.append(flow)
        flows.extend(flow["sub_flows"])
    timed = [flow for flow in flows if flow["seconds"]]
    bars = wait_for(driver, """
const bars = Array.from(document.querySelectorAll('#flows .bar'), (bar) => ({
  name: bar.closest('.flow-row').querySelector('.flow-name').textContent,
  seconds: Number(bar.dataset.seconds), width: bar.getBoundingClientRect().width}));
return bars.length >= arguments[0] ? bars : null;""".replace("arguments[0]", str(len(flows))))
    checks.expect(bars is not None and len(timed) >= 2, "the demo's %d flows and sub-flows are drawn as bars" % len(flows))
    if bars and timed:
        longest = max(bars, key=lambda bar: bar["seconds"])
        per_second = longest["width"] / longest["seconds"]
        off = [bar["name"] for bar in bars if bar["seconds"] > 0 and abs(bar["width"] - bar["seconds"] * per_second) > 1.5]
        checks.expect(not off, "every bar's width follows its time (%.1f px per second): %s" % (per_second, off or "all do"))
        names = {bar["name"] for bar in bars}
        checks.expect({flow["name"] for flow in flows} <= names, "every flow of the session has its bar: %s" % sorted(names))
    summary = driver.execute_script("return Array.from(document.querySelectorAll('#summary tbody tr'), (row) => row.cells[0].textContent);")
    expected = [name for name, _ in (detail["summary"] or [])]
    checks.expect(bool(expected) and summary == expected, "the summary's %d attributes are shown" % len(expected))


def run_demo(collector, outdir):
    outdir = os.path.abspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vq-page-demo-")
    database = os.path.join(work, "demo.db")
    demo = os.path.join(os.path.dirname(collector), "vq-demo")
    checks = Checks()
    driver = None
    server = None
    try:
        played = subprocess.run([demo, "--db", database], capture_output=True, text=True, timeout=120)
        checks.expect(played.returncode == 0, "vq-demo ran and every recorded event arrived (exit %d)" % played.returncode)
        server = subprocess.Popen([collector, "--port", "0", "--db", database, "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = server.stdout.readline()
        assert line.startswith("listening on http://127.0.0.1:"), line
        port = int(line.rsplit(":", 1)[1])
        driver = start_browser()
        driver.get("http://127.0.0.1:%d/" % port)
        check_demo_page(driver, checks, port)
        check_console(driver, checks)
        driver.execute_script("window.scrollTo(0, 0)")
        shot = os.path.join(outdir, "collector-demo.png")
        driver.save_screenshot(shot)
        print("screenshot: " + shot)
    finally:
        if driver:
            driver.quit()
        if server:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    print("demo: %s" % ("every check passed" if not checks.failed else "%d checks failed" % len(checks.failed)))
    return 0 if not checks.failed else 1


def run(mode, collector, outdir):
    outdir = os.path.abspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vq-page-")
    database = os.path.join(work, "events.db")
    server = subprocess.Popen([collector, "--port", "0", "--db", database], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    driver = None
    checks = Checks()
    try:
        line = server.stdout.readline()
        assert line.startswith("listening on http://127.0.0.1:"), line
        port = int(line.rsplit(":", 1)[1])
        sent = uploads()
        for key, events in sent:
            post(port, key, events)
        stored = sum(len(events) for _, events in sent[:2] + sent[3:])
        driver = start_browser()
        if mode == "served":
            driver.get("http://127.0.0.1:%d/" % port)
            check_page(driver, checks, stored, 1)
            # Events that arrive while the page is open appear by themselves.
            post(port, "{0B1F0000-0000-4000-8000-000000000004}", [{"EventName": "LevelEnd", "DateOffset": age(0)}])
            count = wait_for(driver, "return (function(){" + SESSION_ROW.replace("arguments[0]", json.dumps(SESSION)) + "})()[5] === '%d';" % (stored + 1))
            checks.expect(bool(count), "the page refreshed by itself to %d events" % (stored + 1))
            shot = os.path.join(outdir, "collector-page.png")
        else:
            html = os.path.join(outdir, "collector-report.html")
            result = subprocess.run([collector, "report", "--html", html, "--db", database], capture_output=True, text=True)
            checks.expect(result.returncode == 0, "report --html wrote %s %s" % (html, result.stderr.strip()))
            with open(html, encoding="utf-8") as file:
                text = file.read()
            checks.expect(text.count("</script>") == 2, "the report file ends exactly its two scripts")
            driver.get("file://" + html)
            check_page(driver, checks, stored, 2)
            shot = os.path.join(outdir, "collector-report.png")
        check_console(driver, checks)
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(shot)
        print("screenshot: " + os.path.abspath(shot))
    finally:
        if driver:
            driver.quit()
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    total = len(checks.failed)
    print("%s: %s" % (mode, "every check passed" if total == 0 else "%d checks failed" % total))
    return 0 if total == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("served", "report", "demo"):
        print(__doc__)
        sys.exit(2)
    if sys.argv[1] == "demo":
        sys.exit(run_demo(sys.argv[2], sys.argv[3]))
    sys.exit(run(sys.argv[1], sys.argv[2], sys.argv[3]))
